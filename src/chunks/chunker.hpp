// Cuts a byte stream into content-defined chunks, so that an edit in one
// place changes only the chunks around it and every other chunk keeps its
// name from one build to the next.
//
// A gear hash rolls over the bytes: h = (h << 1) + gear[byte], so h depends
// on the last 64 bytes only. A chunk ends after the byte where the top bits of
// h are all zero: log2(average) of them, and with normalised chunking
// `normalisation` bits more below the average size (a cut is rarer) and as
// many fewer from the average on (likelier), which gathers the sizes around
// the average. No cut is tested before the minimum size; the maximum size
// always cuts. Boundaries depend only on the bytes, never on how they were read.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "chunks/digest.hpp"
#include "core/error.hpp"

namespace chunks {

struct ChunkerParams {
    std::uint32_t minSize = 0;
    std::uint32_t averageSize = 0;  // a power of two
    std::uint32_t maxSize = 0;
    int normalisation = 1;  // bits the test gains below the average and loses above it
    bool operator==(const ChunkerParams&) const = default;
};

// The settings every build is chunked with. Changing them renames almost
// every chunk, so a launcher would fetch a whole build once more.
//
// Measured with bench/chunks_bench.cpp. What a launcher fetches for an
// update is the new chunks, each edit costing about one and a half mean
// chunks beyond the edited bytes, plus the whole manifest, about 36 bytes
// per chunk of the build: halving the average halves the first and doubles
// the second. A 16 KiB average fetched the least for one 128 MiB file with
// seventeen edits, random (1.68 times the changed bytes; 8 KiB 1.70, 32 KiB
// 2.09) and half text (0.86; 8 KiB 1.01), and close to the least for 2,000
// small files with small edits (5.0; 8 KiB 5.3, 4 KiB 7.2), where chunks
// larger than the edits cost more. Normalisation by one bit, not two: two
// gather the sizes more tightly but find the old boundaries after an edit
// later (an edit cost 2.3 mean chunks instead of 1.5, over 128 edits), and
// none spreads the sizes, which costs 1.7. A minimum of a quarter of the
// average did as well as an eighth and skips hashing a quarter of the
// bytes; the maximum, four times the average, is almost never reached on
// real data (a half as large cost 10 % more) and bounds the memory of a
// chunk in flight.
inline constexpr ChunkerParams kChunking{
    .minSize = 4 * 1024, .averageSize = 16 * 1024, .maxSize = 64 * 1024, .normalisation = 1};

// Why these settings cannot chunk; nothing when they can.
core::Status checkParams(const ChunkerParams& params);

// The 256 gear values: SplitMix64 started from the state 0x5461727669_6e6543 ("TarvineC")
// with its outputs taken in order. Fixed forever, like kChunking.
const std::array<std::uint64_t, 256>& gearTable();

struct ChunkRef {
    std::uint64_t offset = 0;  // in the stream
    std::uint32_t length = 0;
    Digest sha256{};  // of the chunk's bytes
    bool operator==(const ChunkRef&) const = default;
};

// Called once per chunk, in stream order, with the chunk's bytes (valid only
// during the call). An error stops the chunking and is passed on.
using ChunkSink = std::function<core::Status(const ChunkRef&, std::span<const std::uint8_t>)>;

// Streaming: feed the bytes in pieces of any size, then finish. Holds at most
// one chunk's bytes (maxSize) besides what it is given.
class Chunker {
public:
    // `params` must pass checkParams.
    explicit Chunker(ChunkerParams params = kChunking);

    core::Status feed(std::span<const std::uint8_t> bytes, const ChunkSink& sink);
    // Emits what is left as the last chunk (shorter than minSize, perhaps),
    // and starts over at offset 0.
    core::Status finish(const ChunkSink& sink);

private:
    // How many bytes of `bytes` the current chunk takes, and whether it ends there.
    std::pair<std::size_t, bool> scan(std::span<const std::uint8_t> bytes);
    core::Status emit(std::span<const std::uint8_t> bytes, const ChunkSink& sink);

    ChunkerParams params_;
    std::uint32_t hashFrom_;  // bytes of a chunk before this need no hashing
    std::uint64_t maskSmall_, maskLarge_;
    std::uint64_t hash_ = 0;
    std::uint64_t chunkStart_ = 0;
    std::uint32_t length_ = 0;          // of the current chunk so far
    std::vector<std::uint8_t> pending_;  // its bytes, when they came in more than one piece
};

// The chunks of bytes already in memory.
std::vector<ChunkRef> chunkBytes(std::span<const std::uint8_t> bytes, ChunkerParams params = kChunking);

// Reads the file at `path` in pieces of `bufferSize` bytes and chunks it;
// `stop` is checked between reads.
core::Status chunkFile(const std::string& path, const ChunkSink& sink, std::stop_token stop = {},
                       ChunkerParams params = kChunking, std::size_t bufferSize = 1 << 20);

}  // namespace chunks
