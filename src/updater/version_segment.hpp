// A build version as one path segment of a distribution server address.
#pragma once

#include <string>

namespace updater {

// Escaped, and a segment of dots escaped too, so that no client or proxy
// resolves it as "." or "..".
std::string versionSegment(const std::string& version);

}  // namespace updater
