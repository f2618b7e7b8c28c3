// Fetching a build's chunk manifest from the distribution point.
#pragma once

#include <stop_token>
#include <string>

#include "chunks/manifest.hpp"
#include "core/error.hpp"

namespace updater {

// "<dist>/files/": where manifests and packs lie, by their content names.
std::string filesUrlOf(const std::string& distServerURL);

// GET <dist>/files/<sha256>.manifest, following redirects. The bytes must
// have that SHA-256 and describe `version` for this platform.
core::Result<chunks::BuildManifest> fetchManifest(const std::string& distServerURL, const std::string& version,
                                                  const std::string& sha256, std::stop_token stop);

}  // namespace updater
