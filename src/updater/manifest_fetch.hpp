// Fetching a build's chunk manifest from the distribution point.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "chunks/manifest.hpp"
#include "core/error.hpp"

namespace updater {

// "<dist>/files/": where manifests and packs lie, by their content names.
std::string filesUrlOf(const std::string& distServerURL);

struct FetchedManifest {
    chunks::BuildManifest manifest;
    std::string bytes;     // as served, whose SHA-256 is the manifest's name
    bool patched = false;  // made from a held manifest and a patch
};

// A manifest the launcher holds, that the server may have a patch from.
struct HeldManifest {
    std::string sha256;  // lower-case hex
    std::string_view bytes;
};

// The manifest in `bytes`, when they are the manifest `sha256` (lower-case
// hex) and it describes `version` for this platform.
core::Result<chunks::BuildManifest> manifestIn(const std::string& bytes, const std::string& sha256,
                                               const std::string& version);

// The manifest `sha256`, which must describe `version` for this platform.
// With `held` the patch <dist>/files/<sha256>-from-<held>.manifest-patch is
// fetched and applied to it; whatever goes wrong with that (no such patch,
// bytes that decode to something else) leads to the whole manifest,
// GET <dist>/files/<sha256>.manifest. Either way the bytes must have that
// SHA-256. Redirects are followed.
core::Result<FetchedManifest> fetchManifest(const std::string& distServerURL, const std::string& version,
                                            const std::string& sha256, const HeldManifest* held,
                                            std::stop_token stop);

}  // namespace updater
