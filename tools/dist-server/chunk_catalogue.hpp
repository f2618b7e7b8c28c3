// Where every chunk the server holds lies: its pack, offset, stored size and
// codec. A chunk is stored once whatever number of builds use it, so a publish
// looks each of its chunks up here and writes only the ones that are missing.
// Built at start from the manifests of the published builds and grown by each
// publish; shared by the publishing thread, the background chunking and the
// chunk queries, hence its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "chunks/chunk_codec.hpp"
#include "chunks/digest.hpp"
#include "chunks/manifest.hpp"

namespace distserver {

struct ChunkLocation {
    chunks::Digest pack{};
    std::uint64_t packLength = 0;
    std::uint64_t offset = 0;
    std::uint32_t storedSize = 0;
    std::uint32_t size = 0;  // uncompressed
    chunks::Codec codec = chunks::Codec::Raw;
    bool operator==(const ChunkLocation&) const = default;
};

class ChunkCatalogue {
public:
    std::optional<ChunkLocation> find(const chunks::Digest& chunk) const;
    // The length of a pack some published build uses; nothing for any other.
    std::optional<std::uint64_t> packLength(const chunks::Digest& pack) const;
    // Every chunk of a published manifest. A chunk already known keeps the
    // location it had: both hold the same bytes.
    void add(const chunks::BuildManifest& manifest);
    std::size_t chunkCount() const;

private:
    struct DigestHash {
        // SHA-256 output is uniform: its first bytes are as good a hash as any.
        std::size_t operator()(const chunks::Digest& d) const noexcept {
            std::size_t h = 0;
            for (std::size_t i = 0; i < sizeof h; ++i) h = h << 8 | d[i];
            return h;
        }
    };
    struct Entry {
        std::uint64_t offset;
        std::uint32_t pack;  // into packs_
        std::uint32_t storedSize;
        std::uint32_t size;
        chunks::Codec codec;
    };

    mutable std::shared_mutex mutex_;
    std::vector<chunks::PackRef> packs_;                                      // guarded by mutex_
    std::unordered_map<chunks::Digest, std::uint32_t, DigestHash> packIndex_;  // guarded by mutex_
    std::unordered_map<chunks::Digest, Entry, DigestHash> chunks_;            // guarded by mutex_
};

}  // namespace distserver
