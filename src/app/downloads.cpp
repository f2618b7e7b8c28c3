// Game builds: the update check, and the download task that fetches, verifies
// and installs the newest build, reporting only through events.
#include <filesystem>

#include "app/app.hpp"
#include "app/run_claim.hpp"
#include "core/platform_word.hpp"
#include "updater/updater.hpp"

namespace app {

void App::makeUpdater() {
    updater_ = std::make_unique<updater::Updater>(
        config_, [this](const updater::Progress& p) { ctx_->emit("download:progress", nlohmann::json(p)); });
}

core::Result<UpdateInfo> App::CheckForUpdate() {
    auto latest = updater_->CheckLatest();
    if (!latest) return core::fail(latest.error());
    UpdateInfo info;
    info.CurrentVersion = config_->get().CurrentVersion;
    if (!*latest) return info;
    const auto& build = **latest;
    // Versions are opaque texts: any difference, older or newer, is on offer.
    info.Available = build.Version != info.CurrentVersion;
    info.LatestVersion = build.Version;
    info.Size = build.Size;
    info.SHA256 = build.SHA256;
    return info;
}

core::Status App::StartDownload() {
    // Two tasks would write the same partial file, and the second would take
    // the cancel handle so the first could no longer be paused.
    RunClaim claim(downloadRunning_);
    if (!claim) return core::fail("a download is already running");

    auto latest = updater_->CheckLatest();
    if (!latest) return core::fail(latest.error());
    if (!*latest) return core::fail(std::string("no build is published for ") + core::kPlatformWord);

    std::stop_token cancel = downloadCancel_.fill();
    tasks_.spawn([this, cancel, build = **latest](std::stop_token shuttingDown) {
        // CancelDownload, DiscardDownload, shutdown, or the end of the service.
        std::stop_source stop;
        std::stop_callback onCancel(cancel, [&stop] { stop.request_stop(); });
        std::stop_callback onShutdown(shuttingDown, [&stop] { stop.request_stop(); });

        core::Status result = updater_->Download(stop.get_token(), build.Version, build.SHA256, build.Size);
        // Cleared before the event, so the page may resume as soon as it hears.
        downloadRunning_.store(false);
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
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(config_->get().InstallPath) / updater::kStagingDirName, ignored);
}

}  // namespace app
