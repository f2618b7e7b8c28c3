#include "chunks/pack_ranges.hpp"

#include <algorithm>
#include <tuple>

namespace chunks {

std::vector<PackRange> planPackRanges(std::span<const WantedChunk> wanted, std::uint64_t mergeGap) {
    std::vector<WantedChunk> sorted(wanted.begin(), wanted.end());
    std::sort(sorted.begin(), sorted.end(), [](const WantedChunk& a, const WantedChunk& b) {
        return std::tie(a.pack, a.offset, a.storedSize, a.id) < std::tie(b.pack, b.offset, b.storedSize, b.id);
    });
    sorted.erase(std::unique(sorted.begin(), sorted.end(),
                             [](const WantedChunk& a, const WantedChunk& b) {
                                 return a.pack == b.pack && a.offset == b.offset && a.storedSize == b.storedSize &&
                                        a.id == b.id;
                             }),
                 sorted.end());
    std::vector<PackRange> ranges;
    for (const WantedChunk& c : sorted) {
        const std::uint64_t end = c.offset + c.storedSize;
        if (!ranges.empty()) {
            PackRange& last = ranges.back();
            // Overlapping or touching chunks join whatever the gap allowed.
            if (last.pack == c.pack && (c.offset <= last.end || c.offset - last.end <= mergeGap)) {
                last.end = std::max(last.end, end);
                last.chunks.push_back(c.id);
                continue;
            }
        }
        ranges.push_back(PackRange{.pack = c.pack, .begin = c.offset, .end = end, .chunks = {c.id}});
    }
    return ranges;
}

std::vector<PackRange> planPackRanges(const BuildManifest& manifest, std::span<const std::uint32_t> chunks,
                                      std::uint64_t mergeGap) {
    std::vector<WantedChunk> wanted;
    wanted.reserve(chunks.size());
    for (std::uint32_t index : chunks) {
        const ChunkEntry& c = manifest.chunks.at(index);
        wanted.push_back(WantedChunk{.pack = c.pack, .offset = c.offset, .storedSize = c.storedSize, .id = index});
    }
    return planPackRanges(wanted, mergeGap);
}

}  // namespace chunks
