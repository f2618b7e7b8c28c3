// An installation from start to end: plan, stage, commit, record. One engine
// serves a fresh install, a delta update and a repair; they differ only in
// the plan and in where the entries' bytes come from (a verified archive on
// disk, or ranges of the archive on the server).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "archive/build_index.hpp"
#include "core/error.hpp"
#include "updater/beneath.hpp"
#include "updater/extract.hpp"
#include "updater/install_plan.hpp"
#include "updater/install_record.hpp"
#include "updater/player_files.hpp"

namespace net {
class RateLimiter;
class RetryWake;
}  // namespace net

namespace updater {

struct InstallHooks {
    ProgressCallback onProgress;
    // Asked just before a commit begins: an error (the game is running) stops
    // the installation and keeps what is staged for the next attempt.
    std::function<core::Status()> enterCommit;
    // Called once the commit has ended, whichever way.
    std::function<void()> leaveCommit;
    // Called once the new build is in place, with its record.
    std::function<void(const InstallRecord&)> onCommitted;
    // Told which of the player's files were renamed aside to make room for
    // the build's own, once they are for good (the commit has begun).
    std::function<void(const std::vector<KeptAside>&)> onKeptAside;
    // Told each step of a commit as it is done (see commitInstall).
    std::function<void(std::size_t)> afterCommitStep;
    // What transfers of the archive's ranges share with the engine's other
    // downloads: "Retry now" and the bandwidth limit (either may be null).
    net::RetryWake* retryWake = nullptr;
    net::RateLimiter* receiveLimit = nullptr;
};

// Commits a staged plan as every installation does: the player's files in
// the way kept aside, the journal, the renames, the record; the hooks told.
core::Status commitWithHooks(const InstallRoot& root, const InstallPlan& plan, const InstallRecord& record,
                             const InstallRecord* installed, const InstallHooks& hooks);

// The record of the build once `plan` is committed, `digests` being the
// staged targets' own; files kept as they were keep their recorded digest.
InstallRecord recordOf(const InstallPlan& plan, const std::vector<std::string>& digests, const std::string& version,
                       const std::string& indexSha256, std::int64_t releaseSequence, const InstallRecord* installed);

// Completes an interrupted commit, if any, reporting the build it completed
// through `onCommitted`.
core::Status rollForward(const InstallRoot& root, const InstallHooks& hooks);

// The build a verified archive brings, as its install record names it.
struct ArchiveBuild {
    std::string version;
    std::string sha256;  // of the whole archive; empty when it was not verified
    std::int64_t size = 0;
    std::int64_t releaseSequence = 0;
};

// Installs the verified archive at `archivePath` as `build`. Every entry
// is staged: the archive's digests are not known before they are read.
// `damaged` is set when the archive itself is at fault (not a zip, an entry
// that does not decode), as opposed to the disk or the install directory.
// `threads` 0 stages on the calling thread; by default a few are used.
core::Status installArchive(std::stop_token stop, const InstallRoot& root, const std::string& archivePath,
                            const ArchiveBuild& build, const InstallHooks& hooks, bool* damaged = nullptr,
                            std::optional<unsigned> threads = std::nullopt);

struct IndexSource {
    const archive::BuildIndex* index = nullptr;
    std::string indexSha256;
    std::string archiveUrl;
    std::int64_t releaseSequence = 0;
};

// Plans the installation of `source`'s build over `installed`. Fails early,
// before anything is fetched, on a target that cannot be placed.
core::Result<InstallPlan> planFromIndex(const InstallRoot& root, const IndexSource& source,
                                        const InstallRecord* installed, const std::set<std::string>& damaged = {});

// The bytes a plan will still fetch, leaving out entries already staged by
// an earlier attempt.
std::uint64_t bytesToFetch(const InstallRoot& root, const InstallPlan& plan);

// Stages `plan` from ranges of the archive and commits it. Returns the bytes
// fetched. Fails with an error of kind rangesRefused when the server answers
// ranges with the whole archive.
core::Result<std::uint64_t> installPlanFromRanges(std::stop_token stop, const InstallRoot& root,
                                                  const IndexSource& source, const InstallPlan& plan,
                                                  const InstallHooks& hooks);

}  // namespace updater
