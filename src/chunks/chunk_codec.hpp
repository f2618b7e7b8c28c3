// A chunk as it is stored in a pack: compressed on its own with zstd, or its
// bytes as they are when zstd does not make them smaller (media, archives,
// anything already compressed).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "chunks/digest.hpp"
#include "core/error.hpp"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace chunks {

// The number is what the manifest stores.
enum class Codec : std::uint8_t { Raw = 0, Zstd = 1 };

// Chunks are compressed once, when a build is published, and fetched by
// every launcher. Measured with bench/chunks_bench.cpp on 16 KiB chunks of
// the system's shared libraries: level 3 stores 41.4 % of the bytes, level 6
// 39.3 %, 9 39.1 %, 19 37.4 %; level 6 encodes at about 40 % of level 3's
// speed, 9 at a quarter, 15 and up at a twentieth or less. Level 6 takes
// nearly all that level 9 saves, and a publish of several GiB stays a
// matter of minutes. Decoding speed hardly depends on the level.
inline constexpr int kZstdLevel = 6;

struct StoredChunk {
    Codec codec = Codec::Raw;
    std::vector<std::uint8_t> bytes;
};

// Keeps one zstd context for every chunk it encodes.
class ChunkEncoder {
public:
    explicit ChunkEncoder(int level = kZstdLevel);
    ~ChunkEncoder();
    ChunkEncoder(const ChunkEncoder&) = delete;
    ChunkEncoder& operator=(const ChunkEncoder&) = delete;

    StoredChunk encode(std::span<const std::uint8_t> bytes);

private:
    ZSTD_CCtx_s* ctx_;
    int level_;
};

// Keeps one zstd context for every chunk it decodes. Every check is made on
// what the manifest declares before anything is allocated or inflated: a
// corrupt or hostile chunk is an error, never more than `size` bytes of memory.
class ChunkDecoder {
public:
    ChunkDecoder();
    ~ChunkDecoder();
    ChunkDecoder(const ChunkDecoder&) = delete;
    ChunkDecoder& operator=(const ChunkDecoder&) = delete;

    // The chunk's bytes: exactly `size` of them (at most kMaxChunkSize),
    // whose SHA-256 is `sha256`.
    core::Result<std::vector<std::uint8_t>> decode(Codec codec, std::span<const std::uint8_t> stored, std::uint32_t size,
                                                   const Digest& sha256);

private:
    ZSTD_DCtx_s* ctx_;
};

}  // namespace chunks
