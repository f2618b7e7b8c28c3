// A build archive cut into chunks on the publisher's machine, so that only
// the chunks the server lacks need to travel. Each entry's uncompressed bytes
// go through the same chunker the server and the launcher use; nothing but
// the chunk names is kept, so a build of any size costs a few tens of bytes
// of memory per chunk.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "archive/zip_directory.hpp"
#include "chunks/chunker.hpp"
#include "chunks/manifest.hpp"
#include "core/error.hpp"

namespace uploader {

struct ChunkedFile {
    std::string path;  // as the manifest names it: a directory without its trailing "/"
    chunks::FileKind kind = chunks::FileKind::File;
    std::uint32_t mode = 0;
    std::uint64_t size = 0;
    chunks::Digest sha256{};  // all zero for a directory
    std::vector<chunks::ChunkRef> chunks;
    archive::ArchiveEntry entry;  // where its bytes lie in the archive, to read them again
};

struct ArchiveChunks {
    std::vector<ChunkedFile> files;  // in path order, as the manifest lists them
    std::uint64_t bytes = 0;         // of every file together, uncompressed
};

// Reads every entry of the zip at `path` and names its chunks. Fails for a
// file that is not a zip, an entry that does not read back whole, and names
// a build cannot hold (outside the build, not UTF-8, twice); `stop` is
// checked between reads.
core::Result<ArchiveChunks> chunkArchive(const std::string& path, std::stop_token stop = {});

// The chunks of one entry again, with their bytes (valid during the call
// only). Fails when they are not the chunks `file` names: the archive changed
// since it was chunked.
core::Status rereadChunks(const std::string& path, const ChunkedFile& file, const chunks::ChunkSink& sink,
                          std::stop_token stop = {});

}  // namespace uploader
