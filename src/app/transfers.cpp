// What downloads and uploads have in common: cutting a retry's wait short,
// and the player's bandwidth limits, kept in a file of their own.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "build_info.hpp"
#include "config/launcher_config.hpp"
#include "net/rate_limiter.hpp"
#include "net/retry.hpp"
#include "net/time_limits.hpp"
#include "updater/updater.hpp"
#include "uploader/uploader.hpp"

namespace app {
namespace {

std::optional<long long> millisecondsFrom(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    char* end = nullptr;
    const long long n = std::strtoll(value, &end, 10);
    if (*end != '\0' || n <= 0) return std::nullopt;
    return n;
}

// Test builds shorten the network's time limits and retry waits, so tests of
// a silent server or a lost connection take seconds, not minutes.
void applyTestTimings() {
    if constexpr (build_info::kTestOverrides) {
        net::TimeLimits limits = net::timeLimits();
        if (auto ms = millisecondsFrom("TARVINE_TEST_CONNECT_LIMIT_MS")) limits.connect = std::chrono::milliseconds(*ms);
        if (auto ms = millisecondsFrom("TARVINE_TEST_STALL_LIMIT_MS")) limits.stall = std::chrono::milliseconds(*ms);
        if (auto ms = millisecondsFrom("TARVINE_TEST_QUERY_LIMIT_MS")) limits.query = std::chrono::milliseconds(*ms);
        net::setTimeLimits(limits);

        net::RetrySchedule schedule = net::retrySchedule();
        if (auto ms = millisecondsFrom("TARVINE_TEST_RETRY_WAIT_MS")) schedule.waits = {std::chrono::milliseconds(*ms)};
        if (auto ms = millisecondsFrom("TARVINE_TEST_RETRY_WINDOW_MS")) schedule.window = std::chrono::milliseconds(*ms);
        net::setRetrySchedule(schedule);
    }
}

}  // namespace

void App::loadTransferLimits() {
    applyTestTimings();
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
