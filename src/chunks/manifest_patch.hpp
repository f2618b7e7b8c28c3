// A manifest patch: a build's manifest coded against the manifest of the
// build it follows. Two builds of one platform share nearly every chunk, so
// their manifests share nearly every byte, and a launcher that holds the
// installed build's manifest fetches only a few KiB for the next one.
//
// The bytes are one zstd frame of the new manifest that declares its size,
// compressed with the old manifest's bytes as a raw-content prefix (what
// `zstd --patch-from` makes). Nothing in it is trusted: whoever applies a
// patch checks the result's SHA-256 against the digest the release names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "chunks/manifest.hpp"
#include "core/error.hpp"

namespace chunks {

// "<to>-from-<from>.manifest-patch", both lower-case hex digests.
inline constexpr std::string_view kManifestPatchSuffix = ".manifest-patch";
std::string manifestPatchName(std::string_view toHex, std::string_view fromHex);

struct ManifestPatchName {
    std::string to, from;  // lower-case hex
};
// The two digests a patch's name holds; nothing for any other text.
std::optional<ManifestPatchName> parseManifestPatchName(std::string_view name);

// The zstd level a server codes patches at (bench/chunks_bench.cpp
// --patches). Two manifests of a 128 MiB build: 3,066 bytes at level 3,
// 3,055 at 19, both in milliseconds. Two of 600,000 chunks (19 MB) with 600
// renamed: 205 KB at 3 in 0.03 s, 185 KB at 9, 127 KB at 19 in 4 s. A
// server makes a patch once per publish, next to minutes of chunking for a
// build that large; every player then fetches the smaller one.
inline constexpr int kManifestPatchLevel = 19;

// `to` coded against `from`; both at most kMaxManifestSize bytes.
core::Result<std::string> makeManifestPatch(std::string_view from, std::string_view to,
                                            int level = kManifestPatchLevel);

// The bytes `patch` makes from `from`: at most `limit` bytes, or an error.
core::Result<std::string> applyManifestPatch(std::string_view from, std::string_view patch,
                                             std::size_t limit = kMaxManifestSize);

}  // namespace chunks
