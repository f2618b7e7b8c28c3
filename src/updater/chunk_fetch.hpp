// Fetching chunks from the packs of a build manifest: runs of needed chunks
// as single-range requests on the pack files (neighbours merged across small
// gaps, a few requests at once, the shared bandwidth limit, the retry
// policy), each chunk decoded and checked as it arrives and kept in the
// store of fetched chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "chunks/manifest.hpp"
#include "core/error.hpp"
#include "net/progress_meter.hpp"
#include "updater/chunk_store.hpp"
#include "updater/range_workers.hpp"

namespace updater {

struct ChunkFetchRequest {
    std::string filesUrl;  // "<dist>/files/": packs are "<filesUrl><hex>.pack"
    const chunks::BuildManifest* manifest = nullptr;
    std::vector<std::uint32_t> chunks;  // chunk table indices; those the store holds are not fetched
    // The file a chunk belongs to, for the error when its bytes are wrong twice.
    std::function<std::string(std::uint32_t)> fileOf;
    // The meter of a transfer made of several fetches (the batches of an
    // installation), begun by the caller and counting on from where the last
    // fetch left it. When `announced`, its total already holds what this
    // fetch plans to fetch, and only a second fetch of wrong chunks is added.
    net::ProgressMeter* meter = nullptr;
    bool announced = false;
};

struct ChunkFetchResult {
    std::uint64_t bytesFetched = 0;  // body bytes received, the gaps between chunks included
};

// Fetches every chunk of `request` the store lacks. Announces (and counts)
// exactly the bytes of the ranges it asks for, so the progress ends at 100
// and never goes beyond. A request cut part-way is asked for again from its
// first byte not yet received, the chunk being read going on where it
// stopped. A chunk whose bytes do not decode to its digest is fetched once
// more on its own, then fails naming its file. Fails with an error of kind
// rangesRefused when a pack is answered whole.
core::Result<ChunkFetchResult> fetchChunks(std::stop_token stop, const ChunkFetchRequest& request,
                                           const FetchedChunks& store, const RangeFetchOptions& options,
                                           RangeFailure* why = nullptr);

}  // namespace updater
