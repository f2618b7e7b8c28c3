// A build's index: every entry of its archive with the SHA-256 of its
// uncompressed bytes and where its compressed data lies, so that a launcher
// can fetch and check single entries. Stored and sent as JSON:
//
//   {"format": 1, "version": "1.2.0", "platform": "macos", "archive_size": 123,
//    "archive_sha256": "<hex>", "entries": [{"name": "...", "kind": "file",
//    "mode": 493, "size": 10, "sha256": "<hex>", "crc32": 12345, "method": 8,
//    "compressed_size": 8, "offset": 1234}]}
//
// kind is "file", "directory" or "symlink"; a symbolic link's bytes are its
// target text.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "archive/zip_directory.hpp"
#include "core/error.hpp"

namespace archive {

inline constexpr int kBuildIndexFormat = 1;

struct IndexEntry : ArchiveEntry {
    std::string sha256;
};

struct BuildIndex {
    int format = kBuildIndexFormat;
    std::string version, platform;
    std::uint64_t archiveSize = 0;
    std::string archiveSha256;
    std::vector<IndexEntry> entries;
};

// Deterministic bytes: the index's digest is taken over exactly these.
std::string serializeIndex(const BuildIndex& index);
// Refuses wrong types, an unknown format, bad names and digests, and entries
// whose data would lie outside the archive.
core::Result<BuildIndex> parseIndex(std::string_view json);
// Reads and checks every entry of the archive and builds its index; `stop`
// is checked between entries.
core::Result<BuildIndex> computeIndex(const std::string& archivePath, std::string version, std::string platform,
                                      std::string archiveSha256, std::stop_token stop = {});

}  // namespace archive
