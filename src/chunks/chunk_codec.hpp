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

// Measured with bench/chunks_bench.cpp on 16 KiB chunks of text-like bytes:
// level 3 keeps all but a few per cent of what levels up to 9 save and
// encodes several times faster; decoding speed hardly depends on the level.
// Publishing a multi-GiB build stays a matter of seconds per GiB.
inline constexpr int kZstdLevel = 3;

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
