// Where an archive entry lands, resolved lexically so that no entry name can
// reach outside the install directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace updater {

// Resolves ".", "..", doubled and trailing separators without looking at the
// file system. An empty path becomes "."; a rooted path never climbs above "/".
std::string cleanPath(std::string_view path);

// The cleaned join of `destination` and `entryName`, or nothing when that
// path is neither `destination` itself nor inside it. A leading "/" in the
// name does not escape: it is joined like any other name.
std::optional<std::string> entryTarget(std::string_view destination, std::string_view entryName);

}  // namespace updater
