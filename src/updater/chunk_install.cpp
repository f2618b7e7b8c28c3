#include "updater/chunk_install.hpp"

#include <map>

#include "updater/chunk_assemble.hpp"
#include "updater/chunk_fetch.hpp"
#include "updater/chunk_store.hpp"
#include "updater/commit.hpp"
#include "updater/staged_file.hpp"

namespace updater {
namespace {

// The path of the first staged file that uses chunk `index`.
std::string fileUsing(const chunks::BuildManifest& manifest, const ChunkPlan& plan, std::uint32_t index) {
    for (std::size_t i = 0; i < plan.files.targets.size(); ++i) {
        if (plan.files.targets[i].action != TargetAction::Stage) continue;
        for (const std::uint32_t c : manifest.files[plan.manifestFile[i]].chunks)
            if (c == index) return plan.files.targets[i].path;
    }
    return "a chunk of the build";
}

// The new record gives every file the chunks the manifest names for it: the
// next update plans from them without reading a byte.
void addChunkLists(InstallRecord& record, const chunks::BuildManifest& manifest) {
    std::map<std::string, const chunks::ManifestFile*> byPath;
    for (const auto& f : manifest.files) byPath[f.path] = &f;
    for (auto& f : record.files) {
        auto it = byPath.find(f.path);
        if (f.symlink || it == byPath.end()) continue;
        f.chunks.clear();
        f.chunks.reserve(it->second->chunks.size());
        for (const std::uint32_t c : it->second->chunks)
            f.chunks.push_back(RecordedChunk{manifest.chunks[c].sha256, manifest.chunks[c].size});
    }
}

}  // namespace

std::uint64_t chunkBytesToFetch(const InstallRoot& root, const chunks::BuildManifest& manifest,
                                const ChunkPlan& plan) {
    auto store = FetchedChunks::open(root, false);
    const FetchedChunks none = FetchedChunks::none();
    const FetchedChunks& held = store ? *store : none;
    const RangeFetchOptions defaults;
    return packFetchOf(manifest, plan.fetch, [&](const chunks::Digest& d) { return held.holds(d); },
                       chunks::kRangeMergeGap, defaults.parallel)
        .bytes;
}

core::Result<std::uint64_t> installFromChunks(std::stop_token stop, const InstallRoot& root, const ChunkBuild& build,
                                              ChunkPlan& plan, const InstallHooks& hooks) {
    const chunks::BuildManifest& manifest = *build.manifest;
    // The fetched chunks wait, decoded, beside the files staged from them.
    VolumeNeed need = spaceNeeded(root, plan.files, true);
    for (const std::uint32_t c : plan.fetch) {
        need.bytes += manifest.chunks[c].size;
        ++need.files;
    }
    if (auto room = requireRoom(root, need); !room) return core::fail(room.error());
    auto store = FetchedChunks::open(root, true);
    if (!store) return core::fail(store.error());
    auto staging = openStagingDirectory(root);
    if (!staging) return core::fail(staging.error());

    const RangeFetchOptions options{hooks.onProgress, hooks.retryWake, hooks.receiveLimit};
    std::uint64_t fetchedBytes = 0;
    std::vector<std::string> digests;
    for (int round = 0;; ++round) {
        ChunkFetchRequest request{build.filesUrl, &manifest, plan.fetch,
                                  [&](std::uint32_t c) { return fileUsing(manifest, plan, c); }};
        RangeFailure why = RangeFailure::Transfer;
        auto fetched = fetchChunks(stop, request, *store, options, &why);
        if (!fetched) {
            // Chunks that arrived stay for the next attempt; staged files go
            // only when the disk itself failed.
            if (why == RangeFailure::Staging) removeStaging(root);
            return core::fail(fetched.error());
        }
        fetchedBytes += fetched->bytesFetched;
        auto assembled = assembleStaged(stop, root, manifest, plan, *store, staging->get(), hooks.onProgress);
        if (!assembled) {
            if (!assembled.error().is(core::ErrorKind::canceled)) removeStaging(root);
            return core::fail(assembled.error());
        }
        if (assembled->unavailable.empty()) {
            digests = std::move(assembled->digests);
            break;
        }
        if (round == 1)
            return core::fail("\"" + fileUsing(manifest, plan, assembled->unavailable.front()) +
                              "\": a chunk is still missing after it was fetched");
        for (const std::uint32_t c : assembled->unavailable) fetchInstead(plan, c);
    }
    if (stop.stop_requested()) return core::fail(core::canceled());

    const auto installed = readInstallRecord(root);
    InstallRecord record = recordOf(plan.files, digests, manifest.version, build.indexSha256, build.releaseSequence,
                                    installed ? &*installed : nullptr);
    addChunkLists(record, manifest);
    record.archiveSha256 = build.archiveSha256;
    record.archiveSize = build.archiveSize;
    record.manifestSha256 = build.manifestSha256;
    if (auto committed = commitWithHooks(root, plan.files, record, installed ? &*installed : nullptr, hooks);
        !committed)
        return core::fail(committed.error());
    return fetchedBytes;
}

}  // namespace updater
