// Build uploads: started by the page, run on a task of their own, reported by events.
#include <filesystem>

#include "app/app.hpp"
#include "app/run_claim.hpp"
#include "uploader/uploader.hpp"

namespace app {

void App::makeUploader() {
    uploader_ = std::make_unique<uploader::Uploader>(
        config_, [this](const uploader::Progress& p) { ctx_->emit("upload:progress", nlohmann::json(p)); });
    uploader_->setBandwidthLimit(uploadLimit_);
    // Unfinished uploads are continued after a restart of the launcher too.
    const std::string settingsFile = config_->get().filePath;
    if (!settingsFile.empty())
        uploader_->setResumeRecords((std::filesystem::path(settingsFile).parent_path() / "uploads.json").string());
}

core::Status App::UploadBuild(const std::string& platform, const std::string& filePath, const std::string& version) {
    if (config_->get().AdminKey.empty()) return core::fail("admin key not set");
    // One upload at a time: the page never offers a second one, and a second
    // one would take the cancel handle so the first could no longer be stopped.
    RunClaim claim(uploadRunning_);
    if (!claim) return core::fail("an upload is already running");

    std::stop_token cancel = uploadCancel_.fill();
    tasks_.spawn([this, cancel, platform, filePath, version](std::stop_token shuttingDown) {
        // Either CancelUpload (or shutdown) or the end of the service stops the exchange.
        std::stop_source stop;
        std::stop_callback onCancel(cancel, [&stop] { stop.request_stop(); });
        std::stop_callback onShutdown(shuttingDown, [&stop] { stop.request_stop(); });

        core::Status result = uploader_->Upload(stop.get_token(), platform, filePath, version);
        // Cleared before the event, so the page may start the next upload as soon as it hears.
        uploadRunning_.store(false);
        if (result)
            ctx_->emit("upload:complete", nlohmann::json(version));
        else
            ctx_->emit("upload:error", nlohmann::json(result.error().message()));
    });
    claim.handOver();
    return {};
}

void App::CancelUpload() { uploadCancel_.cancel(); }

}  // namespace app
