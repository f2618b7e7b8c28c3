#include "updater/install_transaction.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include "archive/zip_directory.hpp"
#include "updater/commit.hpp"
#include "updater/install_layout.hpp"
#include "updater/stage_local.hpp"
#include "updater/stage_ranges.hpp"
#include "updater/staged_file.hpp"

namespace updater {
namespace {

// Decoding is CPU-bound; a few threads, since disks do not scale with them.
unsigned stagingThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores <= 1 ? 0 : std::min(cores, 4u);
}

bool commitWaiting(const InstallRoot& root) {
    auto dir = root.openDirectory(kLauncherDir, false);
    struct stat st {};
    return dir && ::fstatat(dir->get(), std::string(kJournalFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

core::Status commitWithHooks(const InstallRoot& root, const InstallPlan& plan, const InstallRecord& record,
                             const InstallRecord* installed, const InstallHooks& hooks) {
    if (hooks.enterCommit) {
        if (auto entered = hooks.enterCommit(); !entered) return entered;
    }
    // Before the journal, so that a commit completed after a crash never
    // finds a file of the player's where the build's goes.
    auto kept = keepPlayerFilesAside(root, plan, record, installed);
    if (!kept) {
        if (hooks.leaveCommit) hooks.leaveCommit();
        return core::fail(kept.error());
    }
    auto committed = commitInstall(root, plan, record, hooks.onCommitted, hooks.afterCommitStep);
    // A commit that never wrote its journal changed nothing: the player's
    // files take their names back. Once it has, they stay aside for it.
    if (!committed && !commitWaiting(root))
        putPlayerFilesBack(root, *kept);
    else if (!kept->empty() && hooks.onKeptAside)
        hooks.onKeptAside(*kept);
    if (hooks.leaveCommit) hooks.leaveCommit();
    return committed;
}

InstallRecord recordOf(const InstallPlan& plan, const std::vector<std::string>& digests, const std::string& version,
                       const std::string& indexSha256, std::int64_t releaseSequence, const InstallRecord* installed) {
    InstallRecord record = recordAfter(plan, digests);
    // Files kept as they were keep the digest the record already had.
    if (installed) {
        std::map<std::string, const RecordedFile*> old;
        for (const auto& f : installed->files) old[f.path] = &f;
        for (auto& f : record.files)
            if (f.sha256.empty())
                if (auto it = old.find(f.path); it != old.end()) f.sha256 = it->second->sha256;
    }
    record.version = version;
    record.indexSha256 = indexSha256;
    record.releaseSequence = releaseSequence;
    return record;
}

core::Status rollForward(const InstallRoot& root, const InstallHooks& hooks) {
    auto completed = completePendingCommit(root);
    if (!completed) return core::fail(completed.error());
    if (*completed && hooks.onCommitted) hooks.onCommitted(**completed);
    return {};
}

core::Status installArchive(std::stop_token stop, const InstallRoot& root, const std::string& archivePath,
                            const ArchiveBuild& build, const InstallHooks& hooks, bool* damaged,
                            std::optional<unsigned> threads) {
    if (damaged) *damaged = false;
    auto entries = archive::readCentralDirectory(archivePath);
    if (!entries) {
        if (damaged) *damaged = true;
        return core::fail(entries.error());
    }
    std::vector<archive::IndexEntry> listed;
    listed.reserve(entries->size());
    for (auto& e : *entries) {
        archive::IndexEntry entry;
        static_cast<archive::ArchiveEntry&>(entry) = std::move(e);
        listed.push_back(std::move(entry));
    }
    const auto installed = readInstallRecord(root);
    auto plan = planInstall(listed, installed ? &*installed : nullptr);
    if (!plan) return core::fail(plan.error());
    if (auto checked = checkTargets(root, *plan); !checked) return checked;
    if (auto room = requireRoom(root, spaceNeeded(root, *plan, true)); !room) return room;

    auto staging = openStagingDirectory(root);
    if (!staging) return core::fail(staging.error());
    auto digests = stageFromArchive(stop, archivePath, *plan, staging->get(), hooks.onProgress,
                                    threads.value_or(stagingThreads()), damaged);
    if (!digests) {
        removeStaging(root);
        return core::fail(digests.error());
    }
    if (stop.stop_requested()) {
        removeStaging(root);
        return core::fail(core::canceled());
    }
    InstallRecord record =
        recordOf(*plan, *digests, build.version, "", build.releaseSequence, installed ? &*installed : nullptr);
    record.archiveSha256 = build.sha256;
    record.archiveSize = build.size;
    auto committed = commitWithHooks(root, *plan, record, installed ? &*installed : nullptr, hooks);
    if (!committed) removeStaging(root);
    return committed;
}

core::Result<InstallPlan> planFromIndex(const InstallRoot& root, const IndexSource& source,
                                        const InstallRecord* installed, const std::set<std::string>& damaged) {
    auto plan = planInstall(source.index->entries, installed, damaged);
    if (!plan) return core::fail(plan.error());
    // An installed file kept as it is, or given a new mode, keeps its bytes;
    // one that is no longer there (the player deleted it), or no longer a
    // file where only a mode was to change (a link in its place), has no
    // bytes to keep and is fetched.
    for (auto& t : plan->targets) {
        if (t.entry.kind == archive::EntryKind::Directory || t.action == TargetAction::Stage) continue;
        struct stat st {};
        const bool found = ::fstatat(root.fd(), t.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        const bool gone = !found && errno == ENOENT;
        if (gone || (t.action == TargetAction::Chmod && found && !S_ISREG(st.st_mode))) stageInstead(*plan, t);
    }
    if (auto checked = checkTargets(root, *plan); !checked) return core::fail(checked.error());
    return plan;
}

std::uint64_t bytesToFetch(const InstallRoot& root, const InstallPlan& plan) {
    auto staging = root.openDirectory(std::string(kLauncherDir) + "/" + std::string(kStagingDir), false);
    std::uint64_t bytes = 0;
    for (const auto& t : plan.targets) {
        if (t.action != TargetAction::Stage) continue;
        if (staging && !t.entry.sha256.empty() && isStaged(staging->get(), t.stagedName)) continue;
        bytes += t.entry.compressedSize;
    }
    return bytes;
}

core::Result<std::uint64_t> installPlanFromRanges(std::stop_token stop, const InstallRoot& root,
                                                  const IndexSource& source, const InstallPlan& plan,
                                                  const InstallHooks& hooks) {
    if (auto room = requireRoom(root, spaceNeeded(root, plan, true)); !room) return core::fail(room.error());
    auto staging = openStagingDirectory(root);
    if (!staging) return core::fail(staging.error());
    // Files already staged stay when the transfer is cut, so the next
    // attempt fetches only the rest; when staging itself fails (a full disk)
    // they go, and give their space back.
    RangeFailure why = RangeFailure::Transfer;
    const RangeFetchOptions fetch{hooks.onProgress, hooks.retryWake, hooks.receiveLimit};
    auto staged = stageFromRanges(stop, source.archiveUrl, plan, staging->get(), fetch, &why);
    if (!staged) {
        if (why == RangeFailure::Staging) removeStaging(root);
        return core::fail(staged.error());
    }
    if (stop.stop_requested()) return core::fail(core::canceled());

    const auto installed = readInstallRecord(root);
    InstallRecord record = recordOf(plan, staged->digests, source.index->version, source.indexSha256,
                                    source.releaseSequence, installed ? &*installed : nullptr);
    record.archiveSha256 = source.index->archiveSha256;
    record.archiveSize = static_cast<std::int64_t>(source.index->archiveSize);
    if (auto committed = commitWithHooks(root, plan, record, installed ? &*installed : nullptr, hooks); !committed)
        return core::fail(committed.error());
    return staged->bytesFetched;
}

}  // namespace updater
