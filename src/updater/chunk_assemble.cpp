#include "updater/chunk_assemble.hpp"

#include <algorithm>

#include "updater/staged_file.hpp"

namespace updater {
namespace {

// The installed file chunks are being read from, kept open while the next
// chunk comes from it too (most do: a changed file's unchanged runs).

}  // namespace

core::Result<AssembleOutcome> assembleStaged(std::stop_token stop, const InstallRoot& root,
                                             const chunks::BuildManifest& manifest, const ChunkPlan& plan,
                                             std::span<const std::size_t> targets, const FetchedChunks& store,
                                             int stagingFd, const ProgressCallback& onProgress, AssembleCount& count) {
    AssembleOutcome out;
    out.digests.resize(plan.files.targets.size());
    const auto report = [&] {
        if (!onProgress) return;
        const double percent = count.total > 0
                                   ? std::min(100.0, 100.0 * static_cast<double>(count.done) / static_cast<double>(count.total))
                                   : 100.0;
        onProgress(Progress{"extracting", count.done, count.total, percent, 0});
    };
    LocalChunkReader source(root);
    StagedFile staged;
    std::vector<std::uint8_t> bytes;
    for (const std::size_t i : targets) {
        const PlanTarget& t = plan.files.targets[i];
        if (t.action != TargetAction::Stage) continue;
        if (stop.stop_requested()) return core::fail(core::canceled());
        if (isStaged(stagingFd, t.stagedName)) {  // by an earlier attempt, checked before it got its name
            out.digests[i] = t.entry.sha256;
            continue;
        }
        if (auto begun = staged.begin(stagingFd, t); !begun) return core::fail(begun.error());
        bool whole = true;
        for (const std::uint32_t c : manifest.files[plan.manifestFile[i]].chunks) {
            const chunks::ChunkEntry& chunk = manifest.chunks[c];
            const bool found = plan.local[c] ? source.read(*plan.local[c], chunk, bytes)
                                             : store.read(chunk.sha256, chunk.size, bytes);
            // The rest of the file is still read: every chunk it lacks comes in one more fetch.
            if (!found) {
                out.unavailable.push_back(c);
                whole = false;
            }
            if (!whole) continue;
            if (auto fed = staged.feed(bytes); !fed) return core::fail(fed.error());
        }
        if (!whole) {
            staged.abandon();
            out.waiting.push_back(i);
            continue;
        }
        auto digest = staged.finish();
        if (!digest) return core::fail(digest.error());
        out.digests[i] = std::move(*digest);
        count.done += static_cast<std::int64_t>(t.entry.size);
        report();
    }
    return out;
}

}  // namespace updater
