// A zip build cut into chunks: every entry's uncompressed bytes through the
// chunker, the chunks the catalogue lacks coded and appended to one new pack,
// and the manifest that lists them all. The entries are streamed, so memory
// holds one chunk and the build's chunk list, never a file.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "chunk_catalogue.hpp"
#include "chunks/manifest.hpp"
#include "core/error.hpp"

namespace distserver {

struct ChunkedArchive {
    chunks::BuildManifest manifest;
    std::string bytes;  // serialised, zstd encoding
    chunks::Digest digest{};  // of `bytes`: the manifest's name
};

// Chunks the zip at `archive` for `version` and `platform`; its new chunks
// go into a pack in `packDir`. Nothing when the archive is not a zip whose
// every entry reads back intact under a name a build may use (such a build is
// published without a manifest, as without an index); an error when the pack
// cannot be written or `stop` is requested.
core::Result<std::optional<ChunkedArchive>> chunkArchive(const std::filesystem::path& archive, const std::string& version,
                                                         const std::string& platform, const ChunkCatalogue& catalogue,
                                                         const std::filesystem::path& packDir, std::stop_token stop = {});

// The path a zip entry name gives inside a build: doubled, leading, trailing
// separators and "." parts dropped. Empty for the build's own top; nothing
// when a ".." part would climb.
std::optional<std::string> buildPathOf(std::string_view entryName);

}  // namespace distserver
