// The engine's chunk path: a download, its size, and a repair, by the
// build's chunk manifest (chunk_install.cpp does the work).
#include <cctype>
#include <filesystem>
#include <optional>

#include "updater/chunk_install.hpp"
#include "updater/chunk_plan.hpp"
#include "updater/chunk_store.hpp"
#include "crypto/sha256.hpp"
#include "updater/held_manifest.hpp"
#include "updater/install_layout.hpp"
#include "updater/manifest_fetch.hpp"
#include "updater/updater.hpp"

namespace updater {

namespace {

// The installed build's manifest as held beside its record: its digest and bytes.
std::optional<std::pair<std::string, std::string>> installedManifest(const std::string& installDir) {
    auto root = InstallRoot::open(installDir, false);
    if (!root) return std::nullopt;
    auto installed = readInstallRecord(*root);
    if (!installed || installed->manifestSha256.empty()) return std::nullopt;
    auto bytes = heldManifest(*root, installed->manifestSha256);
    if (!bytes) return std::nullopt;
    return std::pair{installed->manifestSha256, std::move(*bytes)};
}

}  // namespace

core::Result<std::shared_ptr<const FetchedManifest>> Updater::manifestOf(const LatestInfo& build,
                                                                         std::stop_token stop) {
    const auto settings = config_->get();
    const std::string dist = settings.DistServerURL;
    const std::string key = dist + "\n" + build.Version + "\n" + build.ManifestSHA256;
    {
        std::lock_guard lock(manifestMutex_);
        if (manifest_ && manifestKey_ == key) return manifest_;
    }
    const std::string wanted = lowerHex(build.ManifestSHA256);
    const auto installed = installedManifest(settings.InstallPath);
    std::optional<FetchedManifest> local;
    // A repair, or a check with the newest build installed: nothing to fetch.
    if (installed && installed->first == wanted)
        if (auto manifest = manifestIn(installed->second, wanted, build.Version))
            local = FetchedManifest{std::move(*manifest), installed->second, false};
    const bool patchable = installed && installed->first == lowerHex(build.ManifestPatchFrom);
    const HeldManifest held{patchable ? installed->first : std::string(),
                            patchable ? std::string_view(installed->second) : std::string_view()};
    auto fetched = local ? core::Result<FetchedManifest>(std::move(*local))
                         : fetchManifest(dist, build.Version, build.ManifestSHA256, patchable ? &held : nullptr, stop);
    if (!fetched) return core::fail(fetched.error());
    auto shared = std::make_shared<const FetchedManifest>(std::move(*fetched));
    std::lock_guard lock(manifestMutex_);
    manifestKey_ = key;
    manifest_ = shared;
    return shared;
}

core::Result<bool> Updater::listChunksOnce(std::stop_token stop, const InstallRoot& root, const LatestInfo& build,
                                           const chunks::BuildManifest& manifest, InstallRecord& record) {
    // The lists hold for this record of this install and this manifest; a
    // file changed since is caught when its chunks are read and checked.
    const std::string key = root.path() + "\n" + lowerHex(build.ManifestSHA256) + "\n" +
                            crypto::sha256Hex(serializeRecord(record));
    {
        std::lock_guard lock(manifestMutex_);
        if (listed_ && listedKey_ == key) {
            record = *listed_;
            return listedAdded_;
        }
    }
    auto added = chunkUnlistedFiles(stop, root, manifest, record);
    if (!added) return added;
    std::lock_guard lock(manifestMutex_);
    listedKey_ = key;
    listed_ = record;
    listedAdded_ = *added;
    return added;
}

core::Result<std::uint64_t> Updater::installByChunks(std::stop_token stop, const InstallRoot& root,
                                                     const LatestInfo& build, std::int64_t releaseSequence,
                                                     const ProgressCallback& progress,
                                                     const std::set<std::string>& damaged,
                                                     const std::function<void(std::size_t, std::uint64_t)>& onPlanned) {
    const std::string dist = config_->get().DistServerURL;
    auto held = manifestOf(build, stop);
    if (!held) return core::fail(held.error());
    const chunks::BuildManifest& manifest = (*held)->manifest;
    auto installed = readInstallRecord(root);
    const bool current = installed && !installed->version.empty();
    // An install made from an archive has no chunk lists: the files the new
    // build changes are cut once, here, and the lists kept in the record, so
    // that a cut or a restart does not read them again.
    if (current && damaged.empty()) {
        auto added = listChunksOnce(stop, root, build, manifest, *installed);
        if (!added) return core::fail(added.error());
        if (*added) (void)writeInstallRecord(root, *installed);
    }
    auto plan = planFromManifest(root, manifest, current ? &*installed : nullptr, damaged);
    if (!plan) return core::wrapped("extraction failed", plan.error());
    // A repair takes chunks from the damaged files themselves: only those
    // that still match are read, the others fetched.
    if (!damaged.empty())
        if (auto checked = checkLocalChunks(stop, root, manifest, *plan); !checked) return core::fail(checked.error());
    if (onPlanned) onPlanned(plan->files.stageCount, chunkBytesToFetch(&root, manifest, *plan));

    ChunkBuild source{&manifest, lowerHex(build.ManifestSHA256), (*held)->bytes, filesUrlOf(dist), build.IndexSHA256,
                      build.SHA256, build.Size, releaseSequence};
    auto fetched = installFromChunks(stop, root, source, *plan, hooks(progress));
    if (!fetched) return core::fail(fetched.error());
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(root.path()) / kStagingDirName, ignored);
    return *fetched;
}

core::Result<std::int64_t> Updater::chunkDownloadSize(const LatestInfo& build, std::stop_token stop) {
    const std::string installDir = config_->get().InstallPath;
    auto held = manifestOf(build, stop);
    if (!held) return core::fail(held.error());
    const chunks::BuildManifest& manifest = (*held)->manifest;
    auto root = InstallRoot::open(installDir, false);
    if (!root) {
        // Nothing installed, nothing fetched yet.
        auto fresh = planFreshInstall(manifest);
        if (!fresh) return core::fail(fresh.error());
        return static_cast<std::int64_t>(chunkBytesToFetch(nullptr, manifest, *fresh));
    }
    // Planned as the download will plan it, without writing anything: a
    // record without chunk lists has its changed files cut in memory.
    auto installed = readInstallRecord(*root);
    const bool current = installed && !installed->version.empty();
    if (current)
        if (auto added = listChunksOnce(stop, *root, build, manifest, *installed); !added)
            return core::fail(added.error());
    auto plan = planFromManifest(*root, manifest, current ? &*installed : nullptr);
    if (!plan) return core::fail(plan.error());
    return static_cast<std::int64_t>(chunkBytesToFetch(&*root, manifest, *plan));
}

}  // namespace updater
