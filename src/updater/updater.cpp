#include "updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include "core/platform_word.hpp"
#include "net/http_client.hpp"
#include "net/resume_check.hpp"
#include "net/time_limits.hpp"
#include "updater/commit.hpp"
#include "updater/disk_space.hpp"
#include "updater/file_ops.hpp"
#include "updater/first_json_value.hpp"
#include "updater/index_fetch.hpp"
#include "updater/install_layout.hpp"
#include "updater/install_lock.hpp"
#include "updater/segment_record.hpp"
#include "updater/segmented_fetch.hpp"
#include "updater/stage_ranges.hpp"
#include "updater/verify_files.hpp"
#include "updater/version_segment.hpp"

namespace updater {
namespace {

// A latest-build answer is a few hundred bytes; a body beyond this is cut off
// and only what arrived is parsed, so the first JSON value still counts when
// it fits.
constexpr std::size_t kLatestBodyLimit = 1u << 20;

// Reads no body of a 404, and of a 200 only up to the end of its first JSON
// value: a server or proxy that never ends the body cannot hold the check.
class LatestSink : public net::ResponseSink {
public:
    core::Status onResponse(const net::Response& response) override {
        status = response.status;
        if (status != 200) return stopReading();
        return {};
    }
    core::Status onBody(std::span<const char> bytes) override {
        const std::string_view piece(bytes.data(), bytes.size());
        const std::size_t wanted = value.feed(piece).value_or(piece.size());
        const std::size_t room = kLatestBodyLimit - body.size();
        body.append(piece.substr(0, std::min(room, wanted)));
        if (value.complete() || wanted > room) return stopReading();
        return {};
    }
    long status = 0;
    std::string body;

private:
    static core::Status stopReading() { return core::fail(net::answerRead()); }
    FirstJsonValue value;
};

// Receives the build download answer into the partial file.
class PartialFileSink : public net::ResponseSink {
public:
    enum class Phase { Waiting, Rejected, Receiving };

    struct Target {
        std::string path;           // the partial file
        std::string validatorPath;  // the validator kept beside it
        std::int64_t offset = 0;    // bytes already there, when resuming
        std::optional<std::string> validator;  // what they were fetched under
        std::int64_t total = 0;
        bool verify = false;
    };

    PartialFileSink(Target target, ProgressCallback onProgress, net::ProgressMeter& meter)
        : target_(std::move(target)), onProgress_(std::move(onProgress)), meter_(meter) {}

    core::Status onResponse(const net::Response& response) override {
        head = response;
        std::int64_t start = 0;
        int flags = 0;
        if (response.status == 206 && target_.offset > 0) {
            if (auto mismatch = net::resumeMismatch(response, target_.offset, target_.validator)) {
                // Appending would splice two different files together.
                phase = Phase::Rejected;
                spliceRefused = true;
                return core::fail("download failed: " + *mismatch);
            }
            // Appending to what is already there; the file must still exist.
            flags = O_WRONLY | O_APPEND;
            start = target_.offset;
        } else if (response.status == 200 || response.status == 206) {
            // A whole archive from byte 0: a first transfer, a server that
            // ignored our range, or one whose file changed (If-Range).
            flags = O_RDWR | O_CREAT | O_TRUNC;
            if (auto st = keepValidator(response); !st) {
                phase = Phase::Rejected;
                return st;
            }
        } else {
            phase = Phase::Rejected;
            return core::fail("download failed: server returned status " + std::to_string(response.status));
        }
        file_ = FileDescriptor(::open(target_.path.c_str(), flags | O_CLOEXEC, 0666));
        if (!file_) {
            phase = Phase::Rejected;
            return core::fail(systemError("open", target_.path));
        }
        // The digest is taken while the file is written, from its first byte
        // (resumed bytes included), so verifying needs no second pass.
        if (target_.verify) hasher_.emplace(target_.path, start);
        writer_.emplace(file_.get(), target_.path, start, target_.total, onProgress_, SteadyClock::now, &meter_);
        phase = Phase::Receiving;
        return {};
    }

    core::Status onBody(std::span<const char> bytes) override {
        auto n = writer_->Write(bytes);
        if (!n) return core::fail(n.error());
        if (hasher_) hasher_->advance(writer_->written());
        received += static_cast<std::int64_t>(*n);
        return {};
    }

    void close() { file_.reset(); }

    // The digest of the whole file, when it was followed during the transfer.
    std::optional<core::Result<std::string>> digest() {
        if (!hasher_) return std::nullopt;
        return hasher_->finish();
    }

    Phase phase = Phase::Waiting;
    std::optional<net::Response> head;
    bool spliceRefused = false;
    std::int64_t received = 0;  // bytes of this answer written

private:
    // The validator of a fresh start goes beside the partial file before its
    // first byte, so a later resume can ask for exactly this file again.
    core::Status keepValidator(const net::Response& response) {
        if (const auto validator = net::validatorOf(response)) return net::writeValidator(target_.validatorPath, *validator);
        if (::unlink(target_.validatorPath.c_str()) != 0 && errno != ENOENT)
            return core::fail(systemError("remove", target_.validatorPath));
        return {};
    }

    Target target_;
    ProgressCallback onProgress_;
    net::ProgressMeter& meter_;
    FileDescriptor file_;
    std::optional<progressWriter> writer_;
    std::optional<FollowingHasher> hasher_;  // after writer_: stops reading before the file goes
};

}  // namespace

std::string archiveName(const std::string& version) {
    return version + "_" + core::kPlatformWord + ".zip";
}

Updater::Updater(std::shared_ptr<config::SharedConfig> config, ProgressCallback onProgress)
    : config(std::move(config)), onProgress(std::move(onProgress)) {}

void Updater::emit(const Progress& progress) const {
    if (onProgress) onProgress(progress);
}

core::Result<std::optional<LatestInfo>> Updater::CheckLatest(std::stop_token stop) {
    const auto settings = config->get();
    net::Request request;
    request.url = settings.DistServerURL + "/api/v1/builds/latest?platform=" + core::kPlatformWord;
    request.timeLimit = net::timeLimits().query;

    LatestSink sink;
    auto head = net::perform(request, sink, stop);
    // A sink that stopped because it had read enough leaves an answer to judge.
    if (!head && !head.error().is(core::ErrorKind::answerRead))
        return core::wrapped("failed to check for updates", head.error());
    if (sink.status == 404) return std::optional<LatestInfo>();
    if (sink.status != 200) return core::fail("server returned status " + std::to_string(sink.status));

    auto parsed = parseLatestResponse(sink.body);
    if (!parsed) return core::wrapped("failed to parse response", parsed.error());
    return std::optional<LatestInfo>(std::move(parsed->Data));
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
    h.onCommitted = [config = config](const InstallRecord& record) {
        (void)config->update([&](config::LauncherConfig& c) { c.CurrentVersion = record.version; });
    };
    return h;
}

std::string Updater::archiveUrl(const std::string& version) const {
    return config->get().DistServerURL + "/api/v1/builds/download/" + versionSegment(version) + "/" +
           core::kPlatformWord;
}

core::Status Updater::CompletePendingInstall() {
    const std::string installDir = config->get().InstallPath;
    if (!pathExists(installDir)) return {};
    auto root = InstallRoot::open(installDir, false);
    if (!root) return core::fail(root.error());
    // A journal another launcher is carrying out is not ours to complete.
    auto held = InstallLock::take(*root);
    if (!held) return core::fail(held.error());
    return rollForward(*root, hooks(onProgress));
}

void Updater::DiscardStaged() {
    const std::string installDir = config->get().InstallPath;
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
    std::string digest = build.SHA256;
    for (auto& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "sha256 " + digest + "\nsize " + std::to_string(build.Size) + "\n";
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
    const std::string installDir = config->get().InstallPath;
    auto root = InstallRoot::open(installDir, true);
    if (!root) return core::wrapped("failed to create download directory", root.error());
    // Held to the end: the transfer, the staging and the commit all write here.
    auto held = InstallLock::take(*root);
    if (!held) return core::fail(held.error());
    if (auto completed = rollForward(*root, hooks(onProgress)); !completed) return completed;

    auto staged = stagedArchiveOf(installDir, build, onProgress);
    if (!staged) return core::fail(staged.error());
    if (!build.IndexSHA256.empty() && !*staged) {
        auto index = fetchBuildIndex(config->get().DistServerURL, build.Version, build.IndexSHA256, stop);
        if (!index) return core::wrapped("failed to fetch the build index", index.error());
        const auto installed = readInstallRecord(*root);
        const InstallRecord* current = installed && installed->version != "" ? &*installed : nullptr;
        IndexSource source{&*index, build.IndexSHA256, archiveUrl(build.Version), releaseSequence};
        auto plan = planFromIndex(*root, source, current);
        if (!plan) return core::wrapped("extraction failed", plan.error());
        if (useRanges(*plan, current, build.Size)) {
            auto fetched = installFromIndex(stop, *root, build, *index, *plan, releaseSequence, onProgress);
            if (fetched) return {};
            // A server (or a CDN before it) that will not answer ranges still
            // gets the whole archive.
            if (!fetched.error().is(core::ErrorKind::rangesRefused)) return core::fail(fetched.error());
        }
    }
    return downloadArchive(stop, *root, build, releaseSequence, onProgress, std::move(*staged));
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
    // A single stream appends to a plain prefix.
    if (auto settled = settleToPrefix(partialFile, size); !settled) return core::wrapped("download failed", settled.error());

    const std::string validatorPath = partialFile + ".validator";
    net::ProgressMeter meter(size);
    auto attempt = [&]() -> net::AttemptOutcome {
        computed.reset();
        std::int64_t offset = fileSize(partialFile).value_or(0);
        // A partial file that already holds the whole archive needs no
        // transfer: a range from its end could only be answered with 416.
        if (size > 0 && offset >= size) return net::AttemptOutcome::success();

        std::optional<std::string> validator = offset > 0 ? net::readValidator(validatorPath) : std::nullopt;
        // Without a validator the server cannot tell us whether the file is
        // still the one we have the head of; only a digest would catch a
        // splice then, so without one the transfer starts over.
        if (offset > 0 && !validator && !verify) offset = 0;

        net::Request request;
        request.url = url;
        request.receiveLimit = limiter_.get();
        if (offset > 0) {
            request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
            if (validator) request.headers.emplace_back("If-Range", *validator);
        }

        PartialFileSink sink({partialFile, validatorPath, offset, validator, size, verify}, progress, meter);
        meter.resume(SteadyClock::now());
        net::FailureKind why = net::FailureKind::None;
        auto answer = net::perform(request, sink, stop, &why);
        sink.close();
        if (answer) {
            computed = sink.digest();
            return net::AttemptOutcome::success();
        }

        const bool progressed = sink.received > 0;
        core::Error error;
        switch (sink.phase) {
            case PartialFileSink::Phase::Waiting:
                error = core::Error::wrap("download request failed", answer.error());
                break;
            case PartialFileSink::Phase::Rejected:
                error = answer.error();
                if (sink.spliceRefused) {
                    // The next try starts the file over instead.
                    ::unlink(partialFile.c_str());
                    ::unlink(validatorPath.c_str());
                    return net::AttemptOutcome::decided(error, {net::AttemptStep::Retry, std::nullopt}, progressed);
                }
                break;
            case PartialFileSink::Phase::Receiving:
                error = core::Error::wrap("download interrupted", answer.error());
                break;
        }
        // A whole archive in answer to a range is taken (from byte 0), so
        // ranges are never required here.
        const net::AttemptEnd ended{sink.head ? &*sink.head : nullptr,
                                    sink.phase == PartialFileSink::Phase::Receiving, why, false};
        return net::AttemptOutcome::decided(error, net::decideAttempt(ended), progressed);
    };
    auto waiting = [&](std::int64_t secondsLeft) {
        meter.setDone(fileSize(partialFile).value_or(0));
        if (progress) progress(progressRecord("downloading", meter.waiting(), secondsLeft));
    };
    auto moved = net::retryTransfer(stop, retryWake_, attempt, waiting);
    if (!moved && core::canceledWithoutContext(moved.error())) return core::wrapped("download interrupted", moved.error());
    return moved;
}

core::Result<std::int64_t> Updater::DownloadSize(const LatestInfo& build, std::stop_token stop) {
    const std::string installDir = config->get().InstallPath;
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
    if (build.IndexSHA256.empty() || !checkVersionText(build.Version)) return wholeArchive;
    auto index = fetchBuildIndex(config->get().DistServerURL, build.Version, build.IndexSHA256, stop);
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

core::Result<Updater::VerifyResult> Updater::Verify(
    std::stop_token stop, const RepairOffer& offer, const ProgressCallback& onVerify,
    const std::function<void(std::size_t files, std::uint64_t bytes)>& onRepairPlanned) {
    const std::string installDir = config->get().InstallPath;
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

    if (!record->indexSha256.empty()) {
        auto index = fetchBuildIndex(config->get().DistServerURL, record->version, record->indexSha256, stop);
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
