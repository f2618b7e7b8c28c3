// A build's index on disk, stored under its own SHA-256 beside the archives.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace distserver {

struct Build;

// Computes the index of the archive at `archivePath` for `build` and stores it
// (synced) in `dir` as <its SHA-256>.index.json. Returns that digest, or an
// empty string when the archive is not a zip whose every entry reads back
// intact: such a build is still published, without an index.
core::Result<std::string> writeIndexFile(const std::filesystem::path& archivePath, const std::filesystem::path& dir,
                                         const Build& build);

// The SHA-256 of a stored index, or an error when it cannot be read.
core::Result<std::string> indexFileDigest(const std::filesystem::path& path);

}  // namespace distserver
