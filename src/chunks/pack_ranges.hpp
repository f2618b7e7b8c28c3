// Which byte ranges of which packs a launcher requests for the chunks it
// lacks: chunks that lie close together in a pack come in one request, the
// few unneeded bytes between them included.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "chunks/manifest.hpp"

namespace chunks {

// Gaps up to this size are fetched rather than split into another request.
// A request costs its headers (half a KiB each way) and a round trip; with
// four requests in flight, a quarter of one per request. At 50 Mbit/s and
// 40 ms that quarter is the time 64 KiB take to arrive, and faster lines or
// longer trips make a request dearer still, so fetching a gap up to 64 KiB
// (about three chunks of the average size) rarely costs more time than the
// request it saves. The bytes it costs: a launcher two builds behind
// (bench/chunks_bench.cpp) fetched 9 % more in 2 requests instead of 10.
// The updater merges the entries of a build archive by the same measure.
inline constexpr std::uint64_t kRangeMergeGap = 64 * 1024;

struct WantedChunk {
    std::uint32_t pack = 0;
    std::uint64_t offset = 0;
    std::uint32_t storedSize = 0;
    std::uint32_t id = 0;  // the caller's: a chunk table index, say
};

struct PackRange {
    std::uint32_t pack = 0;
    std::uint64_t begin = 0;  // inclusive
    std::uint64_t end = 0;    // exclusive; the Range header's last byte is end - 1
    std::vector<std::uint32_t> chunks;  // ids of the chunks inside, by offset
    bool operator==(const PackRange&) const = default;
};

// The ranges that carry `wanted`, ordered by pack and offset: chunks sorted
// by offset and joined while the gap between them is at most `mergeGap`.
// A chunk named twice is fetched once.
std::vector<PackRange> planPackRanges(std::span<const WantedChunk> wanted, std::uint64_t mergeGap = kRangeMergeGap);

// The same for chunk table indices of `manifest`; the ranges carry those indices.
std::vector<PackRange> planPackRanges(const BuildManifest& manifest, std::span<const std::uint32_t> chunks,
                                      std::uint64_t mergeGap = kRangeMergeGap);

}  // namespace chunks
