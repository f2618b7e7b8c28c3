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
// A request costs its headers (half a KiB each way) and, on a connection
// that is busy with requests one after another, a round trip: at 20 ms and
// 25 Mbit/s that is the time 64 KiB take to arrive, and longer trips or
// faster lines make a request dearer still. So a gap of 64 KiB (four chunks
// of the average size) never costs more time than the request it saves,
// while a metered line loses at most that much per saved request. The
// updater merges the entries of a build archive by the same measure.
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
