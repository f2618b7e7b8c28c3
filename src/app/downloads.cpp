// Game builds: the update check, and the download task that fetches, verifies
// and installs the newest build, reporting only through events.
#include <filesystem>
#include <optional>

#include "app/app.hpp"
#include "app/installed_release.hpp"
#include "app/run_claim.hpp"
#include "core/platform_word.hpp"
#include "release/check_release.hpp"
#include "release/trusted_keys.hpp"
#include "updater/beneath.hpp"
#include "updater/chunk_path.hpp"
#include "updater/install_record.hpp"
#include "updater/updater.hpp"

namespace app {
namespace {

// Whether the studio vouches for `build` on `channel`: nothing to check
// (nullopt) when this launcher trusts no release key, the statement's
// sequence when it passes, and the refusal otherwise. Rollback protection is
// per channel: the floor is the highest sequence accepted on that channel.
core::Result<std::optional<std::int64_t>> checkSigned(const updater::LatestInfo& build, const std::string& installDir,
                                                      const std::string& channel) {
    auto keys = release::trustedReleaseKeys();
    if (!keys) return std::unexpected(keys.error());
    if (keys->empty()) return std::optional<std::int64_t>();
    auto sequence = release::checkRelease(build, *keys, acceptedSequences(installDir).floorFor(channel), channel);
    if (!sequence) return std::unexpected(sequence.error());
    return std::optional<std::int64_t>(*sequence);
}

// `build` as the engine may install it: without its chunk manifest when the
// statement that passed the release check does not cover it.
updater::LatestInfo asVouched(updater::LatestInfo build, const std::optional<std::int64_t>& checkedSequence) {
    if (!updater::takesChunkPath(build, checkedSequence.has_value())) build.ManifestSHA256.clear();
    return build;
}

}  // namespace

void App::makeUpdater() {
    updater_ = std::make_unique<updater::Updater>(
        config_, [this](const updater::Progress& p) { ctx_->emit("download:progress", nlohmann::json(p)); });
    updater_->setBandwidthLimit(downloadLimit_);
    // Files are never moved under a running game, and the game never starts
    // while they are being moved.
    updater_->setCommitGate(
        [this]() -> core::Status {
            std::lock_guard lock(gameMutex_);
            if (gameCmd_) return core::fail("close the game before updating");
            committing_ = true;
            return {};
        },
        [this] {
            std::lock_guard lock(gameMutex_);
            committing_ = false;
        });
    // Which of the player's files a new build made room for; heard before
    // the installation's own completion or error.
    updater_->setKeptAsideListener([this](const std::vector<updater::KeptAside>& kept) {
        nlohmann::json files = nlohmann::json::array();
        for (const auto& k : kept) files.push_back({{"path", k.path}, {"keptAs", k.keptAs}});
        ctx_->emit("download:keptaside", files);
    });
    // An installation cut short at its commit is completed before anything
    // else looks at the install directory; a failure is met again, and
    // reported, by the next installation.
    (void)updater_->CompletePendingInstall();
}

core::Result<UpdateInfo> App::CheckForUpdate() {
    const updater::ChannelChoice channel = updater_->channel();
    auto latest = updater_->CheckLatest(channel);
    if (!latest) return core::fail(latest.error());
    return offerOf(*latest, channel.name);
}

UpdateInfo App::offerOf(const std::optional<protocol::LatestInfo>& latest, const std::string& channel) {
    UpdateInfo info;
    info.CurrentVersion = config_->get().CurrentVersion;
    info.Channel = channel;
    if (!latest) return info;
    // A build the launcher would refuse to install is not offered, and the
    // page says why rather than "up to date".
    auto vouched = checkSigned(*latest, config_->get().InstallPath, channel);
    if (!vouched) {
        info.Refused = vouched.error().message();
        return info;
    }
    const auto build = asVouched(*latest, *vouched);
    // Versions are opaque texts: any difference, older or newer, is on offer.
    info.Available = build.Version != info.CurrentVersion;
    info.LatestVersion = build.Version;
    info.Size = build.Size;
    info.SHA256 = build.SHA256;
    info.DownloadSize = build.Size;
    info.Notes = build.Notes;
    if (info.Available) {
        // Only an estimate for the page: when it cannot be worked out, the whole archive is shown.
        if (auto size = updater_->DownloadSize(build)) info.DownloadSize = *size;
    }
    return info;
}

core::Status App::StartDownload() {
    // Two tasks would write the same partial file, and the second would take
    // the cancel handle so the first could no longer be paused.
    RunClaim claim(downloadRunning_);
    if (!claim) return core::fail("a download is already running");
    if (IsGameRunning()) return core::fail("close the game before updating");

    // The check runs under the download's own cancel handle: a pause ends a
    // check that hangs, and the claim above is given back whatever happens.
    std::stop_token cancel = downloadCancel_.fill();
    // One reading of the channel: a switch meanwhile must not pair one
    // channel's answer with another's check.
    const updater::ChannelChoice choice = updater_->channel();
    const std::string channel = choice.name;
    auto latest = updater_->CheckLatest(choice, cancel);
    if (!latest) return core::fail(latest.error());
    if (!*latest) return core::fail(std::string("no build is published for ") + core::kPlatformWord);

    // Refused before anything is fetched: the statement came with the answer.
    const std::string installDir = config_->get().InstallPath;
    auto signedSequence = checkSigned(**latest, installDir, channel);
    if (!signedSequence) {
        ctx_->emit("download:error", nlohmann::json(signedSequence.error().message()));
        return {};
    }

    tasks_.spawn([this, cancel, build = asVouched(**latest, *signedSequence), sequence = *signedSequence, channel,
                  installDir, accepted = acceptedSequences(installDir)](std::stop_token shuttingDown) mutable {
        // CancelDownload, DiscardDownload, shutdown, or the end of the service.
        std::stop_source stop;
        std::stop_callback onCancel(cancel, [&stop] { stop.request_stop(); });
        std::stop_callback onShutdown(shuttingDown, [&stop] { stop.request_stop(); });

        core::Status result = updater_->Download(stop.get_token(), build, sequence.value_or(0));
        // Kept with the install they describe. Failing to keep them does not
        // fail the installation, which is done: the page only lacks the notes.
        if (result) {
            if (sequence) {
                accepted.accept(channel, *sequence);
                (void)saveSequences(installDir, accepted);
            }
            (void)keepNotes(installDir, build.Version, build.Notes);
        }
        // Cleared before the event, so the page may resume as soon as it hears.
        endDownloadTask();
        if (result)
            ctx_->emit("download:complete", nlohmann::json(build.Version));
        else
            ctx_->emit("download:error", nlohmann::json(result.error().message()));
    });
    claim.handOver();
    return {};
}

void App::CancelDownload() { downloadCancel_.cancel(); }

void App::DiscardDownload() {
    downloadCancel_.cancel();
    std::lock_guard lock(discardMutex_);
    if (downloadRunning_.load()) {
        discardPending_ = true;
        return;
    }
    updater_->DiscardStaged();
}

void App::endDownloadTask() {
    std::lock_guard lock(discardMutex_);
    if (discardPending_) {
        discardPending_ = false;
        updater_->DiscardStaged();
    }
    downloadRunning_.store(false);
}

core::Status App::VerifyGame() {
    // A verify may repair, which installs: it shares the downloads' one-at-a-time flag and cancel handle.
    RunClaim claim(downloadRunning_);
    if (!claim) return core::fail("a download is already running");

    std::stop_token cancel = downloadCancel_.fill();
    tasks_.spawn([this, cancel](std::stop_token shuttingDown) {
        std::stop_source stop;
        std::stop_callback onCancel(cancel, [&stop] { stop.request_stop(); });
        std::stop_callback onShutdown(shuttingDown, [&stop] { stop.request_stop(); });

        // A repair fetches bytes as a download does: from the build the
        // server offers, only once the release check has passed on it. The
        // engine then makes sure it is the installed build.
        updater::Updater::RepairOffer offer;
        const updater::ChannelChoice choice = updater_->channel();
        if (auto answer = updater_->CheckLatest(choice, stop.get_token()); !answer) {
            offer.vouched = core::fail(answer.error());
        } else if (*answer) {
            offer.build = **answer;
            if (auto vouched = checkSigned(**answer, config_->get().InstallPath, choice.name); !vouched) {
                offer.vouched = core::fail(vouched.error());
            } else {
                offer.build = asVouched(**answer, *vouched);
                offer.releaseSequence = vouched->value_or(0);
            }
        }

        auto result = updater_->Verify(
            stop.get_token(), offer,
            [this](const updater::Progress& p) { ctx_->emit("verify:progress", nlohmann::json(p)); },
            [this](std::size_t files, std::uint64_t bytes) {
                ctx_->emit("verify:repair", nlohmann::json{{"files", files}, {"bytes", bytes}});
            });
        endDownloadTask();
        if (result) {
            ctx_->emit("verify:complete",
                       nlohmann::json(VerifySummary{result->filesChecked, result->filesRepaired, result->bytesFetched}));
        } else {
            ctx_->emit("verify:error", nlohmann::json(result.error().message()));
        }
    });
    claim.handOver();
    return {};
}

}  // namespace app
