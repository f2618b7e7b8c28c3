// What downloads and uploads have in common: cutting a retry's wait short,
// and the player's bandwidth limits, kept in a file of their own.
#include <string>
#include <vector>

#include "app/app.hpp"
#include "config/launcher_config.hpp"
#include "net/rate_limiter.hpp"
#include "net/test_timings.hpp"
#include "updater/updater.hpp"
#include "uploader/uploader.hpp"

namespace app {

void App::loadTransferLimits() {
    net::applyTestTimings();
    limitsFile_ = config::preferencesFilePath(config_->get().filePath.empty() ? config::configFilePath()
                                                                               : config_->get().filePath);
    const config::TransferLimits limits = config::loadTransferLimits(limitsFile_);
    std::lock_guard lock(limitsMutex_);
    limits_ = limits;
    downloadLimit_->setRate(limits.DownloadBytesPerSecond);
    uploadLimit_->setRate(limits.UploadBytesPerSecond);
}

void App::RetryNow() {
    if (updater_) updater_->RetryNow();
    if (uploader_) uploader_->RetryNow();
}

config::TransferLimits App::GetTransferLimits() const {
    std::lock_guard lock(limitsMutex_);
    return limits_;
}

core::Result<config::TransferLimits> App::SetTransferLimits(const nlohmann::json& requested) {
    std::lock_guard lock(limitsMutex_);
    auto limits = config::parseTransferLimits(requested, limits_);
    if (!limits) return core::fail(limits.error());
    limits_ = *limits;
    // Running transfers take the new rates at once.
    downloadLimit_->setRate(limits_.DownloadBytesPerSecond);
    uploadLimit_->setRate(limits_.UploadBytesPerSecond);
    // Like the settings, a failure to save keeps the limits for this run.
    if (!limitsFile_.empty()) (void)config::saveTransferLimits(limitsFile_, limits_);
    return limits_;
}

}  // namespace app
