// Fetching a build's index from the distribution server.
#pragma once

#include <stop_token>
#include <string>

#include "archive/build_index.hpp"
#include "core/error.hpp"

namespace updater {

// The largest index accepted: far beyond any real build's, small enough to hold.
inline constexpr std::size_t kBuildIndexLimit = 64u << 20;

// GET <dist>/api/v1/builds/index/macos/<version>, following redirects. The
// bytes must have the SHA-256 the latest-build answer gave, and the index
// must describe `version` for macOS.
core::Result<archive::BuildIndex> fetchBuildIndex(const std::string& distServerURL, const std::string& version,
                                                  const std::string& expectedSha256, std::stop_token stop);

}  // namespace updater
