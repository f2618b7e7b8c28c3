// The download engine: asks the distribution server for the newest build,
// fetches it resumably into the staging directory, verifies it and installs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "chunks/manifest.hpp"
#include "updater/manifest_fetch.hpp"
#include "config/shared_config.hpp"
#include "core/error.hpp"
#include "net/progress_meter.hpp"
#include "net/rate_limiter.hpp"
#include "net/retry.hpp"
#include "updater/channel_choice.hpp"
#include "updater/digest.hpp"
#include "updater/extract.hpp"
#include "updater/install_record.hpp"
#include "updater/install_transaction.hpp"
#include "protocol/latest_response.hpp"
#include "updater/records.hpp"

namespace updater {

using protocol::parseLatestResponse;

// Names inside the staging directory of the full-archive download.
inline constexpr const char* kStagingDirName = ".download";
std::string archiveName(const std::string& version);  // "<version>_macos.zip"

using SteadyClock = std::chrono::steady_clock;
using ClockFunction = std::function<SteadyClock::time_point()>;

// Counting writer between the answer's body and the partial file. Reports a
// "downloading" record for the first chunk and then whenever more than 100 ms
// have passed since the last one.
class progressWriter {
public:
    // `fd` is the open partial file at `path` (not owned); `written` is where
    // counting starts (the resume offset when appending). `meter`, when given,
    // is the transfer's across its attempts, so that its smoothed rate (the
    // records' time left) outlives one connection; the writer begins a run on
    // it. Without one the writer keeps its own.
    progressWriter(int fd, std::string path, std::int64_t written, std::int64_t total, ProgressCallback onProgress,
                   ClockFunction now = SteadyClock::now, net::ProgressMeter* meter = nullptr);

    // Hands the chunk to the file. Returns the count the file accepted, or the
    // write error (the accepted part is counted either way).
    core::Result<std::size_t> Write(std::span<const char> chunk);

    std::int64_t written() const { return meter().done(); }

private:
    net::ProgressMeter& meter() { return shared_ ? *shared_ : own_; }
    const net::ProgressMeter& meter() const { return shared_ ? *shared_ : own_; }

    int output_;
    std::string path_;
    ProgressCallback onProgress_;
    ClockFunction now_;
    net::ProgressMeter own_;
    net::ProgressMeter* shared_;
};

class Updater {
public:
    Updater(std::shared_ptr<config::SharedConfig> config, ProgressCallback onProgress);

    // The newest build for macOS: a record, or no record when none is
    // published (404), or an error. Ends within the query time limit, or at
    // once when `stop` is requested. Reads no body of a 404, and of a 200 only
    // up to the end of its first JSON value.
    core::Result<std::optional<LatestInfo>> CheckLatest(std::stop_token stop = {});
    // The same for `choice` rather than the channel this engine follows. A
    // server's refusal of the channel (403, or 404 "no such channel") fails
    // with the server's own text.
    core::Result<std::optional<LatestInfo>> CheckLatest(const ChannelChoice& choice, std::stop_token stop = {});
    // The channel every check without one asks for (live until set).
    void setChannel(ChannelChoice choice);
    ChannelChoice channel() const;

    // Fetches, verifies and installs `build`, all or nothing. With a chunk
    // manifest only the chunks the install lacks are fetched, as ranges of
    // the packs (the caller leaves ManifestSHA256 empty when the release
    // check does not cover it, see takesChunkPath). Otherwise, with a build
    // index only the entries that differ from the installed build are
    // fetched, as ranges of the archive; without one (or when most of the
    // archive would be fetched anyway) the whole archive is downloaded,
    // resuming a partial file of the same version, and an already staged
    // archive is installed without a transfer. `stop` aborts the transfer and
    // the staging; a commit, once begun, is completed.
    core::Status Download(std::stop_token stop, const LatestInfo& build, std::int64_t releaseSequence = 0);
    // The same for a build known only by version, digest and size.
    core::Status Download(std::stop_token stop, const std::string& version, const std::string& sha256,
                          std::int64_t size);

    // The bytes installing `build` will really fetch: the ranges of the
    // chunks it lacks with a manifest, the entries that differ (and are not
    // already staged) with an index, otherwise what is left of the archive.
    core::Result<std::int64_t> DownloadSize(const LatestInfo& build, std::stop_token stop = {});

    struct VerifyResult {
        std::size_t filesChecked = 0;
        std::size_t filesRepaired = 0;
        std::uint64_t bytesFetched = 0;
    };
    // What the server offers to repair from, as the caller found it.
    struct RepairOffer {
        std::optional<LatestInfo> build;  // the latest answer, when there was one
        // Why that answer may not be used: the release check's refusal, or
        // the failed query. Success when nothing stands against it.
        core::Status vouched;
        std::int64_t releaseSequence = 0;  // of the statement the release check accepted
    };
    // Hashes the installed files against the install record ("verifying"
    // records counting bytes through `onVerify`), tells `onRepairPlanned` the
    // files and bytes a repair will fetch, then repairs them: with the
    // build's index only the damaged entries are fetched, otherwise the build
    // is installed again from a full download. A repair fetches only bytes of
    // the installed build, so it needs `offer` to be that very build (the
    // version, archive and index the record names) and vouched for; anything
    // else fails it before anything is fetched or changed.
    core::Result<VerifyResult> Verify(std::stop_token stop, const RepairOffer& offer, const ProgressCallback& onVerify,
                                      const std::function<void(std::size_t files, std::uint64_t bytes)>& onRepairPlanned);

    // Completes an installation whose commit was cut short (a crash, a kill).
    core::Status CompletePendingInstall();

    // Asked before each commit (an error stops it, the staged files stay) and
    // told when it has ended.
    void setCommitGate(std::function<core::Status()> enter, std::function<void()> leave);

    // Told, during an installation, which of the player's files were
    // renamed aside because the new build ships a file at their path.
    void setKeptAsideListener(std::function<void(const std::vector<KeptAside>&)> listener);

    // Removes what an unfinished installation staged, unless a commit is
    // waiting to be completed or another launcher is writing in the install
    // directory.
    void DiscardStaged();

    // Cuts short a wait before the next try after a lost connection ("Retry now").
    void RetryNow() { retryWake_.wake(); }
    // The download bandwidth limit every transfer of this engine passes through.
    void setBandwidthLimit(std::shared_ptr<net::RateLimiter> limiter) { limiter_ = std::move(limiter); }

private:
    // `staged` is the digest of this build's archive already staged, as
    // stagedArchiveOf found it; without one the archive is downloaded.
    core::Status downloadArchive(std::stop_token stop, const InstallRoot& root, const LatestInfo& build,
                                 std::int64_t releaseSequence, const ProgressCallback& progress,
                                 std::optional<std::string> staged);
    // The digest of the archive staged for `build`'s version when it is that
    // build's archive (size and digest); nothing when there is none, and an
    // archive of another build published under the same version goes.
    core::Result<std::optional<std::string>> stagedArchiveOf(const std::string& installDir, const LatestInfo& build,
                                                             const ProgressCallback& progress);
    core::Result<std::uint64_t> installFromIndex(std::stop_token stop, const InstallRoot& root,
                                                 const LatestInfo& build, const archive::BuildIndex& index,
                                                 const InstallPlan& plan, std::int64_t releaseSequence,
                                                 const ProgressCallback& progress);
    // Installs `build` by its chunk manifest over what is installed (files
    // whose folded path is in `damaged` are staged again, from their own
    // chunks that still match and fetched ones). `onPlanned` hears the files
    // and bytes the plan will fetch. Returns the bytes fetched.
    core::Result<std::uint64_t> installByChunks(std::stop_token stop, const InstallRoot& root, const LatestInfo& build,
                                                std::int64_t releaseSequence, const ProgressCallback& progress,
                                                const std::set<std::string>& damaged = {},
                                                const std::function<void(std::size_t, std::uint64_t)>& onPlanned = {});
    core::Result<std::int64_t> chunkDownloadSize(const LatestInfo& build, std::stop_token stop);
    // The build's manifest: fetched once for the update check and the
    // download that follows it (its name is its digest, checked on arrival),
    // as a patch from the installed build's when the server offers one.
    core::Result<std::shared_ptr<const FetchedManifest>> manifestOf(const LatestInfo& build, std::stop_token stop);
    // chunkUnlistedFiles, done once for the update check and the download
    // that follows it: cutting a large changed file means reading it whole.
    core::Result<bool> listChunksOnce(std::stop_token stop, const InstallRoot& root, const LatestInfo& build,
                                      const chunks::BuildManifest& manifest, InstallRecord& record);
    InstallHooks hooks(const ProgressCallback& progress);
    std::string archiveUrl(const std::string& version) const;
    // The whole archive into the partial file: a large one in pieces over a
    // few connections at once (fetchSegmented), a small one (or one from a
    // server without ranges) as a single stream. Lost connections are
    // retried (net::retryTransfer), resuming from what is on disk when the
    // server shows it is still the same file.
    core::Status transfer(std::stop_token stop, const std::string& url, const std::string& partialFile, bool verify,
                          std::int64_t size, std::optional<core::Result<std::string>>& computed,
                          const ProgressCallback& progress);
    void emit(const Progress& progress) const;

    std::shared_ptr<config::SharedConfig> config_;
    ProgressCallback onProgress_;
    std::mutex manifestMutex_;
    std::string manifestKey_;                                // guarded by manifestMutex_
    std::shared_ptr<const FetchedManifest> manifest_;  // guarded by manifestMutex_
    std::string listedKey_;                            // guarded by manifestMutex_
    std::optional<InstallRecord> listed_;              // guarded by manifestMutex_
    bool listedAdded_ = false;                         // guarded by manifestMutex_
    mutable std::mutex gateMutex_;
    std::function<core::Status()> enterCommit_;  // guarded by gateMutex_
    std::function<void()> leaveCommit_;          // guarded by gateMutex_
    std::function<void(const std::vector<KeptAside>&)> keptAside_;  // guarded by gateMutex_
    net::RetryWake retryWake_;
    std::shared_ptr<net::RateLimiter> limiter_;
    mutable std::mutex channelMutex_;
    ChannelChoice channel_;  // guarded by channelMutex_
};

// Above this share of the archive, an update fetches the whole archive
// rather than its entries one range at a time.
inline constexpr double kRangeShareLimit = 0.6;

}  // namespace updater
