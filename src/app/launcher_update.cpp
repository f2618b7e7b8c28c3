// The launcher's own updates: version check, signed replacement, restart.
#include <cstdlib>

#include "app/app.hpp"
#include "app/run_claim.hpp"
#include "build_info.hpp"
#include "platform/executable_path.hpp"
#include "platform/process.hpp"
#include "selfupdate/restart.hpp"
#include "selfupdate/selfupdate.hpp"

namespace app {

std::string App::launcherUpdateBaseURL() const {
    // Builds without the override flag never look at the environment here. A variable that is set
    // but empty counts as unset.
    if constexpr (build_info::kTestOverrides) {
        if (const char* url = std::getenv("TARVINE_LAUNCHER_UPDATE_URL"); url && *url) return url;
    }
    return build_info::kLauncherUpdateURL;
}

std::string App::GetLauncherVersion() const { return build_info::kLauncherVersion; }

core::Result<LauncherUpdateInfo> App::CheckLauncherUpdate() {
    auto check = selfupdate::CheckForUpdate(launcherUpdateBaseURL(), build_info::kLauncherVersion);
    if (!check) return core::fail(check.error());
    return LauncherUpdateInfo{check->Available, check->Latest, build_info::kLauncherVersion};
}

void App::ApplyLauncherUpdate() {
    RunClaim claim(launcherUpdateRunning_);
    if (!claim) {
        ctx_->emit("launcher:update:error", "a launcher update is already running");
        return;
    }
    // Taken only after the claim succeeded, so a refused second call leaves the running update's
    // cancel handle alone.
    std::stop_token cancel = launcherUpdateCancel_.fill();
    const std::string base = launcherUpdateBaseURL();
    tasks_.spawn([this, cancel, base](std::stop_token serviceStop) {
        // Either the cancel handle or the service going away stops the download.
        std::stop_source stop;
        // Both callbacks refer to `stop`, so they are declared after it and destroyed before it.
        // If a token has already fired, its callback runs right here and the download starts out
        // stopped.
        std::stop_callback onCancel(cancel, [&stop] { stop.request_stop(); });
        std::stop_callback onServiceStop(serviceStop, [&stop] { stop.request_stop(); });

        auto result = selfupdate::Apply(stop.get_token(), base, [this](const selfupdate::Progress& p) {
            ctx_->emit("launcher:update:progress", p);
        });
        // Cleared before either event goes out, so a page that reacts by starting another update
        // is not refused.
        launcherUpdateRunning_ = false;
        if (!result)
            ctx_->emit("launcher:update:error", result.error().message());
        else
            ctx_->emit("launcher:update:complete");
    });
    // From here the task alone clears the flag. Should it have ended already, nothing is lost:
    // this call only drops the claim and does not write the flag. If spawn throws, the claim is
    // still held and its destructor clears the flag.
    claim.handOver();
}

void App::RestartApp() {
    auto command = selfupdate::restartCommand(platform::executablePathAsStarted(), platform::startupWorkingDirectory());
    // front() and begin() + 1 need at least one element; with an empty command the launcher quits
    // without a successor.
    if (!command.empty()) {
        // Whether it started or not, the launcher quits: the user asked for it.
        std::vector<std::string> args(command.begin() + 1, command.end());
        (void)platform::startDetached(command.front(), args);
    }
    ctx_->quit();
}

}  // namespace app
