// Verify and repair: the installed files hashed against the install record,
// and the damaged ones fetched again from the installed build, by its index
// when it has one and from its whole archive otherwise.
#include <set>
#include <string>

#include "updater/digest.hpp"
#include "updater/index_fetch.hpp"
#include "updater/install_lock.hpp"
#include "updater/updater.hpp"
#include "updater/verify_files.hpp"

namespace updater {
namespace {

// Whether `offer` is the build `record` names, and may be used: a repair
// brings back the installed build's own bytes or nothing, never those of
// another build published under the same version text.
core::Status offersInstalledBuild(const InstallRecord& record, const Updater::RepairOffer& offer) {
    // The query itself failed: that is what the player needs to hear.
    if (!offer.build && !offer.vouched) return offer.vouched;
    const std::string notOffered = "the server no longer offers the installed build " + record.version;
    if (!offer.build) return core::fail(notOffered);
    const LatestInfo& build = *offer.build;
    if (build.Version != record.version || !sameDigest(build.IndexSHA256, record.indexSha256))
        return core::fail(notOffered);
    if (!record.archiveSha256.empty() &&
        (!sameDigest(build.SHA256, record.archiveSha256) || build.Size != record.archiveSize))
        return core::fail(notOffered);
    if (!offer.vouched) return offer.vouched;
    if (record.archiveSha256.empty() && record.indexSha256.empty()) {
        // A record of an earlier launcher names neither archive nor index:
        // only the very release statement it was installed under vouches
        // that the server's archive is still the same build.
        if (record.releaseSequence == 0 || offer.releaseSequence != record.releaseSequence)
            return core::fail("the install record does not name the archive of build " + record.version +
                              ", so the server's copy cannot be told from another build");
    }
    return {};
}

}  // namespace

core::Result<Updater::VerifyResult> Updater::Verify(
    std::stop_token stop, const RepairOffer& offer, const ProgressCallback& onVerify,
    const std::function<void(std::size_t files, std::uint64_t bytes)>& onRepairPlanned) {
    const std::string installDir = config_->get().InstallPath;
    auto root = InstallRoot::open(installDir, false);
    if (!root) return core::fail("the game is not installed");
    // A repair installs: held to the end like a download.
    auto held = InstallLock::take(*root);
    if (!held) return core::fail(held.error());
    if (auto completed = rollForward(*root, hooks(onVerify)); !completed) return core::fail(completed.error());
    const auto record = readInstallRecord(*root);
    if (!record) return core::fail("the installed files have no record to check them against; install the game again");

    net::ProgressMeter meter;
    meter.begin(SteadyClock::now());
    auto checked = verifyInstalled(stop, *root, *record, [&](std::uint64_t done, std::uint64_t total) {
        if (!onVerify) return;
        const auto now = SteadyClock::now();
        meter.setTotal(static_cast<std::int64_t>(total));
        meter.count(static_cast<std::int64_t>(done) - meter.done(), now);
        // verifyInstalled spaces its reports out itself.
        onVerify(progressRecord("verifying", meter.report(now)));
    });
    if (!checked) return core::fail(checked.error());
    VerifyResult result;
    result.filesChecked = checked->filesChecked;
    if (checked->damaged.empty()) return result;

    std::set<std::string> damaged;
    for (const auto& path : checked->damaged) damaged.insert(foldedKey(path));
    if (auto same = offersInstalledBuild(*record, offer); !same) return core::wrapped("cannot repair", same.error());

    // A build installed from its chunks is repaired from them: only the
    // damaged files' chunks that no longer match are fetched.
    if (!record->manifestSha256.empty() && sameDigest(offer.build->ManifestSHA256, record->manifestSha256)) {
        std::size_t files = 0;
        auto fetched = installByChunks(stop, *root, *offer.build, record->releaseSequence, onVerify, damaged,
                                       [&](std::size_t planned, std::uint64_t bytes) {
                                           files = planned;
                                           if (onRepairPlanned) onRepairPlanned(planned, bytes);
                                       });
        if (!fetched) return core::fail(fetched.error());
        result.filesRepaired = files;
        result.bytesFetched = *fetched;
        return result;
    }

    if (!record->indexSha256.empty()) {
        auto index = fetchBuildIndex(config_->get().DistServerURL, record->version, record->indexSha256, stop);
        if (!index) return core::wrapped("failed to fetch the build index", index.error());
        LatestInfo build;
        build.Version = record->version;
        build.IndexSHA256 = record->indexSha256;
        IndexSource source{&*index, build.IndexSHA256, archiveUrl(build.Version), record->releaseSequence};
        auto plan = planFromIndex(*root, source, &*record, damaged);
        if (!plan) return core::fail(plan.error());
        if (onRepairPlanned) onRepairPlanned(plan->stageCount, bytesToFetch(*root, *plan));
        auto fetched = installFromIndex(stop, *root, build, *index, *plan, record->releaseSequence, onVerify);
        if (!fetched) return core::fail(fetched.error());
        result.filesRepaired = plan->stageCount;
        result.bytesFetched = *fetched;
        return result;
    }

    // Without an index the build is installed again from its whole archive,
    // which the check above has shown is the installed build's.
    LatestInfo whole = *offer.build;
    whole.IndexSHA256.clear();
    if (onRepairPlanned) onRepairPlanned(checked->damaged.size(), static_cast<std::uint64_t>(whole.Size));
    auto staged = stagedArchiveOf(installDir, whole, onVerify);
    if (!staged) return core::fail(staged.error());
    if (auto reinstalled = downloadArchive(stop, *root, whole, record->releaseSequence, onVerify, std::move(*staged));
        !reinstalled)
        return core::fail(reinstalled.error());
    result.filesRepaired = checked->damaged.size();
    result.bytesFetched = static_cast<std::uint64_t>(whole.Size);
    return result;
}

}  // namespace updater
