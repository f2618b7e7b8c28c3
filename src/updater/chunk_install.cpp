#include "updater/chunk_install.hpp"

#include <chrono>
#include <functional>
#include <map>

#include "updater/chunk_assemble.hpp"
#include "updater/chunk_fetch.hpp"
#include "updater/chunk_store.hpp"
#include "updater/commit.hpp"
#include "updater/held_manifest.hpp"
#include "updater/install_layout.hpp"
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

// Whether target `i` of the plan is staged complete by an earlier attempt.
std::function<bool(std::size_t)> stagedIn(int stagingFd, const ChunkPlan& plan) {
    return [stagingFd, &plan](std::size_t i) {
        return stagingFd >= 0 && isStaged(stagingFd, plan.files.targets[i].stagedName);
    };
}

PackFetch planned(const chunks::BuildManifest& manifest, const std::vector<std::uint32_t>& chunks,
                  const FetchedChunks& store) {
    const RangeFetchOptions defaults;
    return packFetchOf(manifest, chunks, [&](const chunks::Digest& d) { return store.holds(d); },
                       chunks::kRangeMergeGap, defaults.parallel);
}

}  // namespace

std::uint64_t chunkBytesToFetch(const InstallRoot* root, const chunks::BuildManifest& manifest, const ChunkPlan& plan,
                                std::uint64_t batchBytes) {
    auto store = root ? FetchedChunks::open(*root, false) : core::Result<FetchedChunks>(FetchedChunks::none());
    const FetchedChunks none = FetchedChunks::none();
    const FetchedChunks& held = store ? *store : none;
    core::Result<FileDescriptor> staging = core::fail("nothing installed");
    if (root) staging = root->openDirectory(std::string(kLauncherDir) + "/" + std::string(kStagingDir), false);
    std::uint64_t bytes = 0;
    for (const auto& batch : batchesOf(manifest, plan, stagedIn(staging ? staging->get() : -1, plan), batchBytes))
        bytes += planned(manifest, batch.fetch, held).bytes;
    return bytes;
}

core::Result<std::uint64_t> installFromChunks(std::stop_token stop, const InstallRoot& root, const ChunkBuild& build,
                                              ChunkPlan& plan, const InstallHooks& hooks) {
    const chunks::BuildManifest& manifest = *build.manifest;
    auto store = FetchedChunks::open(root, true);
    if (!store) return core::fail(store.error());
    auto staging = openStagingDirectory(root);
    if (!staging) return core::fail(staging.error());
    const int stagingFd = staging->get();

    const auto batches = batchesOf(manifest, plan, stagedIn(stagingFd, plan), build.batchBytes);
    // Room for the staged files and, beside them, the largest batch's chunks.
    VolumeNeed need = spaceNeeded(root, plan.files, true);
    std::uint64_t total = 0;
    AssembleCount extracted;
    // The last batch that needs each chunk: it goes from the store after that one.
    std::vector<std::size_t> lastUse(manifest.chunks.size(), 0);
    std::uint64_t largest = 0;
    std::size_t largestCount = 0;
    for (std::size_t k = 0; k < batches.size(); ++k) {
        total += planned(manifest, batches[k].fetch, *store).bytes;
        if (batches[k].fetchSize > largest) {
            largest = batches[k].fetchSize;
            largestCount = batches[k].fetch.size();
        }
        for (const std::size_t i : batches[k].targets) {
            extracted.total += static_cast<std::int64_t>(plan.files.targets[i].entry.size);
            for (const std::uint32_t c : manifest.files[plan.manifestFile[i]].chunks) lastUse[c] = k;
        }
    }
    need.bytes += largest;
    need.files += largestCount;
    if (auto room = requireRoom(root, need); !room) return core::fail(room.error());

    net::ProgressMeter meter(static_cast<std::int64_t>(total));
    meter.begin(std::chrono::steady_clock::now());
    const RangeFetchOptions options{hooks.onProgress, hooks.retryWake, hooks.receiveLimit};
    const auto fileOf = [&](std::uint32_t c) { return fileUsing(manifest, plan, c); };
    std::uint64_t fetchedBytes = 0;
    std::vector<std::string> digests(plan.files.targets.size());
    for (std::size_t i = 0; i < plan.files.targets.size(); ++i)
        if (plan.files.targets[i].action == TargetAction::Stage) digests[i] = plan.files.targets[i].entry.sha256;

    // Fetches `chunks`, then stages `targets`; what they still lack is left in `unavailable`.
    std::vector<std::uint32_t> unavailable;
    std::vector<std::size_t> waiting;
    const auto stageBatch = [&](const std::vector<std::uint32_t>& chunks, const std::vector<std::size_t>& targets,
                                bool announced) -> core::Status {
        ChunkFetchRequest request{build.filesUrl, &manifest, chunks, fileOf, &meter, announced};
        RangeFailure why = RangeFailure::Transfer;
        auto fetched = fetchChunks(stop, request, *store, options, &why);
        if (!fetched) {
            // Chunks that arrived stay for the next attempt, and so do the
            // files staged; they go only when the disk itself failed.
            if (why == RangeFailure::Staging) removeStaging(root);
            return core::fail(fetched.error());
        }
        fetchedBytes += fetched->bytesFetched;
        auto assembled =
            assembleStaged(stop, root, manifest, plan, targets, *store, stagingFd, hooks.onProgress, extracted);
        if (!assembled) {
            if (!assembled.error().is(core::ErrorKind::Canceled)) removeStaging(root);
            return core::fail(assembled.error());
        }
        for (const std::size_t i : targets)
            if (!assembled->digests[i].empty()) digests[i] = std::move(assembled->digests[i]);
        unavailable.insert(unavailable.end(), assembled->unavailable.begin(), assembled->unavailable.end());
        waiting.insert(waiting.end(), assembled->waiting.begin(), assembled->waiting.end());
        return {};
    };

    for (std::size_t k = 0; k < batches.size(); ++k) {
        const std::size_t before = waiting.size();
        if (auto staged = stageBatch(batches[k].fetch, batches[k].targets, true); !staged) return core::fail(staged.error());
        // Every file of the batch is staged: the chunks no later batch needs
        // give their room back. A file still waiting keeps them for its next try.
        if (waiting.size() == before)
            for (const std::size_t i : batches[k].targets)
                for (const std::uint32_t c : manifest.files[plan.manifestFile[i]].chunks)
                    if (lastUse[c] == k && !plan.local[c]) store->remove(manifest.chunks[c].sha256);
    }
    if (!waiting.empty()) {
        // Chunks the plan counted on that were not as recorded (an installed
        // file changed since) are fetched after all, once.
        for (const std::uint32_t c : unavailable) fetchInstead(plan, c);
        std::vector<std::uint32_t> again;
        std::vector<bool> listed(manifest.chunks.size(), false);
        for (const std::size_t i : waiting)
            for (const std::uint32_t c : manifest.files[plan.manifestFile[i]].chunks)
                if (!plan.local[c] && !listed[c]) {
                    listed[c] = true;
                    again.push_back(c);
                }
        const auto retry = std::move(waiting);
        unavailable.clear();
        waiting.clear();
        if (auto staged = stageBatch(again, retry, false); !staged) return core::fail(staged.error());
        if (!waiting.empty())
            return core::fail("\"" + fileUsing(manifest, plan, unavailable.front()) +
                              "\": a chunk is still missing after it was fetched");
    }
    if (stop.stop_requested()) return core::fail(core::canceled());

    const auto installed = readInstallRecord(root);
    InstallRecord record = recordOf(plan.files, digests, manifest.version, build.indexSha256, build.releaseSequence,
                                    installed ? &*installed : nullptr);
    addChunkLists(record, manifest);
    record.archiveSha256 = build.archiveSha256;
    record.archiveSize = build.archiveSize;
    record.manifestSha256 = build.manifestSha256;
    // Before the record names it. Without it the next update fetches the
    // whole manifest, as before any was held: no reason to fail this one.
    if (!build.manifestBytes.empty()) (void)holdManifest(root, build.manifestSha256, build.manifestBytes);
    if (auto committed = commitWithHooks(root, plan.files, record, installed ? &*installed : nullptr, hooks);
        !committed)
        return core::fail(committed.error());
    return fetchedBytes;
}

}  // namespace updater
