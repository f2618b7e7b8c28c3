#include "chunk_catalogue.hpp"

#include <mutex>

namespace distserver {

std::optional<ChunkLocation> ChunkCatalogue::find(const chunks::Digest& chunk) const {
    std::shared_lock lock(mutex_);
    const auto it = chunks_.find(chunk);
    if (it == chunks_.end()) return std::nullopt;
    const Entry& e = it->second;
    const chunks::PackRef& pack = packs_[e.pack];
    return ChunkLocation{.pack = pack.name,
                         .packLength = pack.length,
                         .offset = e.offset,
                         .storedSize = e.storedSize,
                         .size = e.size,
                         .codec = e.codec};
}

std::optional<std::uint64_t> ChunkCatalogue::packLength(const chunks::Digest& pack) const {
    std::shared_lock lock(mutex_);
    const auto it = packIndex_.find(pack);
    if (it == packIndex_.end()) return std::nullopt;
    return packs_[it->second].length;
}

void ChunkCatalogue::add(const chunks::BuildManifest& manifest) {
    std::unique_lock lock(mutex_);
    std::vector<std::uint32_t> packOf(manifest.packs.size());
    for (std::size_t i = 0; i < manifest.packs.size(); ++i) {
        const auto [it, added] =
            packIndex_.try_emplace(manifest.packs[i].name, static_cast<std::uint32_t>(packs_.size()));
        if (added) packs_.push_back(manifest.packs[i]);
        packOf[i] = it->second;
    }
    chunks_.reserve(chunks_.size() + manifest.chunks.size());
    for (const chunks::ChunkEntry& c : manifest.chunks)
        chunks_.try_emplace(c.sha256, Entry{.offset = c.offset,
                                            .pack = packOf[c.pack],
                                            .storedSize = c.storedSize,
                                            .size = c.size,
                                            .codec = c.codec});
}

std::size_t ChunkCatalogue::chunkCount() const {
    std::shared_lock lock(mutex_);
    return chunks_.size();
}

}  // namespace distserver
