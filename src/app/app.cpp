#include "app/app.hpp"

#include "config/launcher_config.hpp"
#include "core/platform_word.hpp"
#include "net/rate_limiter.hpp"
#include "platform/credential_store.hpp"
#include "platform/process.hpp"
#include "updater/updater.hpp"
#include "uploader/uploader.hpp"

namespace app {

// The record exists from the start and is filled in place by startup, so the
// engines and every call share one object that never changes identity.
App::App() : App(&platform::beginUserActivity) {}

App::App(platform::UserActivityStarter beginActivity)
    : config_(std::make_shared<config::SharedConfig>()),
      busy_(std::move(beginActivity)),
      downloadLimit_(std::make_shared<net::RateLimiter>()),
      uploadLimit_(std::make_shared<net::RateLimiter>()) {}

// Defined here, where the types the header only forward-declares are complete, as its unique_ptr
// members need.
App::~App() = default;

void App::startup(bridge::Context& ctx) {
    ctx_ = &ctx;
    config_->modify([loaded = config::Load()](config::LauncherConfig& c) { c = loaded; });
    loadAdminKey();
    makeUpdater();
    makeUploader();
    loadTransferLimits();
    loadChannel();
}

void App::shutdown() {
    // Only asks the tasks to stop; they are not waited for here.
    downloadCancel_.fire();
    uploadCancel_.fire();
    launcherUpdateCancel_.fire();
    (void)config_->save();
}

std::string App::GetPlatform() const { return core::kPlatformWord; }

bool App::IsDev() const { return false; }

std::string App::GetDistServerURL() const { return config_->get().DistServerURL; }

void App::SetDistServerURL(const std::string& url) {
    (void)config_->update([&](config::LauncherConfig& c) { c.DistServerURL = url; });
}

void App::SetInstallPath(const std::string& path) {
    (void)config_->update([&](config::LauncherConfig& c) { c.InstallPath = path; });
}

core::Result<std::string> App::SelectInstallPath() {
    return ctx_->chooseDirectory(bridge::DirectoryDialog{
        .title = "Select Install Directory", .startDirectory = {}, .showHiddenFiles = false, .canCreateDirectories = false});
}

void App::WindowMinimise() { ctx_->minimise(); }

void App::WindowToggleMaximise() { ctx_->toggleMaximise(); }

void App::WindowClose() { ctx_->quit(); }

}  // namespace app
