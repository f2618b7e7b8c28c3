#include "updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>

#include "core/platform_word.hpp"
#include "updater/commit.hpp"
#include "updater/disk_space.hpp"
#include "updater/file_ops.hpp"
#include "updater/index_fetch.hpp"
#include "updater/install_layout.hpp"
#include "updater/install_lock.hpp"
#include "updater/segment_record.hpp"
#include "updater/segmented_fetch.hpp"
#include "updater/single_stream_fetch.hpp"
#include "updater/stage_ranges.hpp"
#include "updater/version_segment.hpp"

namespace updater {

std::string archiveName(const std::string& version) {
    return version + "_" + core::kPlatformWord + ".zip";
}

Updater::Updater(std::shared_ptr<config::SharedConfig> config, ProgressCallback onProgress)
    : config_(std::move(config)), onProgress_(std::move(onProgress)) {}

void Updater::emit(const Progress& progress) const {
    if (onProgress_) onProgress_(progress);
}

core::Status Updater::Download(std::stop_token stop, const std::string& version, const std::string& sha256,
                               std::int64_t size) {
    LatestInfo build;
    build.Version = version;
    build.SHA256 = sha256;
    build.Size = size;
    build.Platform = core::kPlatformWord;
    return Download(stop, build);
}

void Updater::setCommitGate(std::function<core::Status()> enter, std::function<void()> leave) {
    std::lock_guard lock(gateMutex_);
    enterCommit_ = std::move(enter);
    leaveCommit_ = std::move(leave);
}

void Updater::setKeptAsideListener(std::function<void(const std::vector<KeptAside>&)> listener) {
    std::lock_guard lock(gateMutex_);
    keptAside_ = std::move(listener);
}

InstallHooks Updater::hooks(const ProgressCallback& progress) {
    InstallHooks h;
    h.onProgress = progress;
    h.retryWake = &retryWake_;
    h.receiveLimit = limiter_.get();
    {
        std::lock_guard lock(gateMutex_);
        h.enterCommit = enterCommit_;
        h.leaveCommit = leaveCommit_;
        h.onKeptAside = keptAside_;
    }
    // A failed save keeps the new version in memory for the rest of the run.
    h.onCommitted = [config = config_](const InstallRecord& record) {
        (void)config->update([&](config::LauncherConfig& c) { c.CurrentVersion = record.version; });
    };
    return h;
}

std::string Updater::archiveUrl(const std::string& version) const {
    return config_->get().DistServerURL + "/api/v1/builds/download/" + versionSegment(version) + "/" +
           core::kPlatformWord;
}

core::Status Updater::CompletePendingInstall() {
    const std::string installDir = config_->get().InstallPath;
    if (!pathExists(installDir)) return {};
    auto root = InstallRoot::open(installDir, false);
    if (!root) return core::fail(root.error());
    // A journal another launcher is carrying out is not ours to complete.
    auto held = InstallLock::take(*root);
    if (!held) return core::fail(held.error());
    return rollForward(*root, hooks(onProgress_));
}

void Updater::DiscardStaged() {
    const std::string installDir = config_->get().InstallPath;
    auto root = InstallRoot::open(installDir, false);
    if (!root) return;
    // What another launcher is downloading or staging is its own.
    auto held = InstallLock::take(*root);
    if (!held) return;
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(installDir) / kStagingDirName, ignored);
    // Staged files a journal still promises belong to a commit, not to a download.
    if (auto dir = root->openDirectory(kLauncherDir, false)) {
        struct stat st {};
        if (::fstatat(dir->get(), std::string(kJournalFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return;
    }
    std::lock_guard lock(gateMutex_);  // never while a commit is being entered
    removeStaging(*root);
}

namespace {

// The version names files in the staging directory and one segment of the
// address; a separator (or a NUL, which ends a path early) would let the
// server's text reach elsewhere.
core::Status checkVersionText(const std::string& version) {
    if (version.find('/') != std::string::npos || version.find('\0') != std::string::npos)
        return core::fail("invalid build version \"" + version + "\": a version must not contain \"/\"");
    return {};
}

// The build a file of the staging directory was fetched for, noted beside
// it ("<file>.build"). A build published later under the same version text
// gets the same file names; its bytes must neither be appended to the first
// build's partial file nor be installed from the first build's archive.
std::string buildNotePath(const std::string& file) { return file + ".build"; }

std::string buildNoteOf(const LatestInfo& build) {
    return "sha256 " + lowerHex(build.SHA256) + "\nsize " + std::to_string(build.Size) + "\n";
}

// Whether the note beside `file` names `build`: false when it names another
// build (another size, or another digest where both are known), nothing when
// there is no note (a file an earlier launcher left, which keeps the other
// checks only) or nothing tells the two apart.
std::optional<bool> notedFor(const std::string& file, const LatestInfo& build) {
    std::ifstream in(buildNotePath(file), std::ios::binary);
    if (!in) return std::nullopt;
    // A note that cannot be read names no build this one could be.
    std::string digestLine, sizeLine;
    if (!std::getline(in, digestLine) || !digestLine.starts_with("sha256 ")) return false;
    if (!std::getline(in, sizeLine) || !sizeLine.starts_with("size ")) return false;
    std::int64_t size = -1;
    const char* first = sizeLine.data() + 5;
    const char* last = sizeLine.data() + sizeLine.size();
    if (auto [end, error] = std::from_chars(first, last, size); error != std::errc() || end != last) return false;
    if (size != build.Size) return false;
    const std::string digest = digestLine.substr(7);
    if (digest.empty() || build.SHA256.empty()) return std::nullopt;
    return sameDigest(digest, build.SHA256);
}

core::Status writeBuildNote(const std::string& file, const LatestInfo& build) {
    const std::string path = buildNotePath(file);
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return core::fail(systemError("open", path));
    const std::string note = buildNoteOf(build);
    std::size_t accepted = 0;
    return writeAll(fd.get(), note, path, accepted);
}

void discardStagedArchive(const std::string& stagedArchive) {
    ::unlink(stagedArchive.c_str());
    ::unlink(buildNotePath(stagedArchive).c_str());
}

bool useRanges(const InstallPlan& plan, const InstallRecord* installed, std::int64_t archiveSize) {
    // A fresh install always goes entry by entry: no copy of the archive
    // lands on disk. An update that would fetch most of the archive anyway
    // takes it whole.
    if (!installed) return true;
    return static_cast<double>(plan.fetchBytes) <= kRangeShareLimit * static_cast<double>(archiveSize);
}

}  // namespace

core::Result<std::uint64_t> Updater::installFromIndex(std::stop_token stop, const InstallRoot& root,
                                                      const LatestInfo& build, const archive::BuildIndex& index,
                                                      const InstallPlan& plan, std::int64_t releaseSequence,
                                                      const ProgressCallback& progress) {
    IndexSource source{&index, build.IndexSHA256, archiveUrl(build.Version), releaseSequence};
    auto fetched = installPlanFromRanges(stop, root, source, plan, hooks(progress));
    if (!fetched) return core::fail(fetched.error());
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(root.path()) / kStagingDirName, ignored);
    return *fetched;
}

core::Status Updater::Download(std::stop_token stop, const LatestInfo& build, std::int64_t releaseSequence) {
    if (auto valid = checkVersionText(build.Version); !valid) return valid;
    const std::string installDir = config_->get().InstallPath;
    auto root = InstallRoot::open(installDir, true);
    if (!root) return core::wrapped("failed to create download directory", root.error());
    // Held to the end: the transfer, the staging and the commit all write here.
    auto held = InstallLock::take(*root);
    if (!held) return core::fail(held.error());
    if (auto completed = rollForward(*root, hooks(onProgress_)); !completed) return completed;

    auto staged = stagedArchiveOf(installDir, build, onProgress_);
    if (!staged) return core::fail(staged.error());
    if (!build.ManifestSHA256.empty() && !*staged) {
        auto fetched = installByChunks(stop, *root, build, releaseSequence, onProgress_);
        if (fetched) return {};
        // Packs behind a host that will not answer ranges: the archive, when there is one.
        if (!fetched.error().is(core::ErrorKind::RangesRefused)) return core::fail(fetched.error());
    }
    if (!build.IndexSHA256.empty() && !*staged && build.ManifestSHA256.empty()) {
        auto index = fetchBuildIndex(config_->get().DistServerURL, build.Version, build.IndexSHA256, stop);
        if (!index) return core::wrapped("failed to fetch the build index", index.error());
        const auto installed = readInstallRecord(*root);
        const InstallRecord* current = installed && installed->version != "" ? &*installed : nullptr;
        IndexSource source{&*index, build.IndexSHA256, archiveUrl(build.Version), releaseSequence};
        auto plan = planFromIndex(*root, source, current);
        if (!plan) return core::wrapped("extraction failed", plan.error());
        if (useRanges(*plan, current, build.Size)) {
            auto fetched = installFromIndex(stop, *root, build, *index, *plan, releaseSequence, onProgress_);
            if (fetched) return {};
            // A server (or a CDN before it) that will not answer ranges still
            // gets the whole archive.
            if (!fetched.error().is(core::ErrorKind::RangesRefused)) return core::fail(fetched.error());
        }
    }
    return downloadArchive(stop, *root, build, releaseSequence, onProgress_, std::move(*staged));
}

core::Result<std::optional<std::string>> Updater::stagedArchiveOf(const std::string& installDir,
                                                                  const LatestInfo& build,
                                                                  const ProgressCallback& progress) {
    const std::string stagedArchive = installDir + "/" + kStagingDirName + "/" + archiveName(build.Version);
    if (!pathExists(stagedArchive)) return std::optional<std::string>();
    // Left by an installation that stopped (a commit refused while the game
    // ran, a cancel): it is this build's archive only if it is these bytes.
    const auto size = fileSize(stagedArchive);
    if (notedFor(stagedArchive, build) == false || !size || (build.Size > 0 && *size != build.Size)) {
        discardStagedArchive(stagedArchive);
        return std::optional<std::string>();
    }
    // A build published without a digest installs unverified, as a download of it would.
    if (build.SHA256.empty()) return std::optional<std::string>(std::string());
    if (progress) progress(Progress{"verifying", build.Size, build.Size, 100, 0});
    auto digest = hashFile(stagedArchive);
    if (!digest) return core::wrapped("failed to verify download", digest.error());
    if (!sameDigest(build.SHA256, *digest)) {
        discardStagedArchive(stagedArchive);
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(*digest));
}

core::Status Updater::downloadArchive(std::stop_token stop, const InstallRoot& root, const LatestInfo& build,
                                      std::int64_t releaseSequence, const ProgressCallback& progress,
                                      std::optional<std::string> staged) {
    const std::string installDir = root.path();
    const std::string stagingDir = (std::filesystem::path(installDir) / kStagingDirName).string();
    const std::string& version = build.Version;
    const std::string& sha256 = build.SHA256;
    const std::int64_t size = build.Size;

    if (auto made = makeDirectories(stagingDir, 0755); !made)
        return core::wrapped("failed to create download directory", made.error());

    const std::string stagedArchive = stagingDir + "/" + archiveName(version);
    const std::string partialFile = stagedArchive + ".partial";

    std::string digest;  // of the archive installed, when it was verified
    if (staged) {
        digest = std::move(*staged);
    } else {
        // A partial file fetched for another build published under this
        // version text would be spliced with this one's bytes: it starts over.
        if (notedFor(partialFile, build) == false) discardPartial(partialFile);
        if (auto noted = writeBuildNote(partialFile, build); !noted)
            return core::wrapped("download failed", noted.error());
        const std::int64_t offset = heldBytes(partialFile, size).total();
        const bool verify = !sha256.empty();
        std::optional<core::Result<std::string>> computed;

        if (size > offset) {
            if (auto room = requireFreeSpace(installDir, static_cast<std::uint64_t>(size - offset)); !room)
                return room;
        }
        if (auto moved = transfer(stop, archiveUrl(version), partialFile, verify, size, computed, progress); !moved)
            return moved;
        emit(Progress{"verifying", size, size, 100, 0});

        if (verify) {
            if (!computed) computed = hashFile(partialFile);
            if (!*computed) return core::wrapped("failed to verify download", computed->error());
            if (!sameDigest(sha256, **computed)) {
                discardPartial(partialFile);
                return core::fail("SHA256 mismatch: expected " + sha256 + ", got " + **computed);
            }
            digest = **computed;
        }

        if (std::rename(partialFile.c_str(), stagedArchive.c_str()) != 0)
            return core::fail(systemError("rename", partialFile + " " + stagedArchive));
        ::unlink(segmentRecordPath(partialFile).c_str());
        (void)std::rename(buildNotePath(partialFile).c_str(), buildNotePath(stagedArchive).c_str());
    }

    emit(Progress{"extracting", size, size, 0, 0});
    bool damaged = false;
    auto installed = installArchive(stop, root, stagedArchive, ArchiveBuild{version, digest, size, releaseSequence},
                                    hooks(progress), &damaged);
    if (!installed) {
        // An archive whose entries cannot be read would fail the same way at
        // every attempt: it goes, and the next attempt downloads it again.
        if (damaged) discardStagedArchive(stagedArchive);
        return core::wrapped("extraction failed", installed.error());
    }

    // Clean-up failures leave only stale files behind; the build is installed.
    discardStagedArchive(stagedArchive);
    std::error_code ignored;
    std::filesystem::remove_all(stagingDir, ignored);
    return {};
}

core::Status Updater::transfer(std::stop_token stop, const std::string& url, const std::string& partialFile,
                               bool verify, std::int64_t size, std::optional<core::Result<std::string>>& computed,
                               const ProgressCallback& progress) {
    if (size >= kSegmentedMinimum) {
        auto fetched =
            fetchSegmented(stop, {url, partialFile, size, verify}, limiter_.get(), retryWake_, progress);
        if (!fetched) return core::fail(fetched.error());
        if (!fetched->rangesRefused) {
            computed = std::move(fetched->digest);
            return {};
        }
        // A server (or a CDN before it) that will not answer ranges, or
        // whose file has changed, sends the archive whole: one stream from
        // byte 0, and the pieces held so far go.
        discardPartial(partialFile);
    }
    auto fetched = fetchSingleStream(stop, {url, partialFile, size, verify}, limiter_.get(), retryWake_, progress);
    if (!fetched) return core::fail(fetched.error());
    computed = std::move(fetched->digest);
    return {};
}

core::Result<std::int64_t> Updater::DownloadSize(const LatestInfo& build, std::stop_token stop) {
    const std::string installDir = config_->get().InstallPath;
    const std::string stagedArchive = installDir + "/" + kStagingDirName + "/" + archiveName(build.Version);
    const std::string partialFile = stagedArchive + ".partial";
    // Only what was fetched for this very build counts as held (a download
    // checks the staged archive's digest before it uses it).
    const auto stagedNote = notedFor(stagedArchive, build);
    const bool stagedForThisBuild = build.SHA256.empty() ? stagedNote != false : stagedNote == true;
    if (pathExists(stagedArchive) && stagedForThisBuild && fileSize(stagedArchive) == build.Size)
        return std::int64_t{0};
    const std::int64_t held = notedFor(partialFile, build) == false ? 0 : heldBytes(partialFile, build.Size).total();
    const std::int64_t wholeArchive = std::max<std::int64_t>(0, build.Size - held);
    if (!build.ManifestSHA256.empty() && checkVersionText(build.Version)) return chunkDownloadSize(build, stop);
    if (build.IndexSHA256.empty() || !checkVersionText(build.Version)) return wholeArchive;
    auto index = fetchBuildIndex(config_->get().DistServerURL, build.Version, build.IndexSHA256, stop);
    if (!index) return core::wrapped("failed to fetch the build index", index.error());
    auto root = InstallRoot::open(installDir, false);
    const auto installed = root ? readInstallRecord(*root) : std::nullopt;
    const InstallRecord* current = installed ? &*installed : nullptr;
    auto plan = planInstall(index->entries, current);
    if (!plan) return core::fail(plan.error());
    if (!useRanges(*plan, current, build.Size)) return wholeArchive;
    // Nothing installed yet: every entry, as its progress will count them.
    if (!root) return static_cast<std::int64_t>(plan->fetchBytes);
    return static_cast<std::int64_t>(bytesToFetch(*root, *plan));
}


}  // namespace updater
