// The launcher service: every operation the page can call, and the hooks the shell runs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/activity_hold.hpp"
#include "app/cancel_slot.hpp"
#include "app/records.hpp"
#include "app/task_group.hpp"
#include "config/shared_config.hpp"
#include "config/transfer_limits.hpp"
#include "core/error.hpp"
#include "bridge/context.hpp"

namespace net { class RateLimiter; }
namespace protocol { struct LatestInfo; }
namespace updater { class Updater; }
namespace uploader { class Uploader; }
namespace platform { class ChildProcess; class CredentialStore; }

namespace app {

class App {
public:
    App();
    // `beginActivity` tells the system that a long operation runs (tests record it).
    explicit App(platform::UserActivityStarter beginActivity);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Hooks run by the shell: start-up on a task of its own, shutdown once after the loop ends.
    void startup(bridge::Context& ctx);
    void shutdown();

    // Settings and window.
    std::string GetPlatform() const;
    bool IsDev() const;
    std::string GetDistServerURL() const;
    void SetDistServerURL(const std::string& url);
    void SetInstallPath(const std::string& path);
    core::Result<std::string> SelectInstallPath();
    void WindowMinimise();
    void WindowToggleMaximise();
    void WindowClose();

    // The installed game and its process.
    InstallInfo GetInstallInfo() const;
    core::Status LaunchGame();
    bool IsGameRunning() const;
    void ExitGame();

    // Game builds.
    core::Result<UpdateInfo> CheckForUpdate();
    core::Status StartDownload();
    void CancelDownload();
    void DiscardDownload();
    // Checks the installed files against the record of the installed build and
    // repairs what is missing or damaged; reports through "verify:*" events.
    core::Status VerifyGame();

    // Transfers in common: a lost connection's wait cut short, and the bandwidth limits.
    void RetryNow();
    config::TransferLimits GetTransferLimits() const;
    core::Result<config::TransferLimits> SetTransferLimits(const nlohmann::json& limits);

    // Release channels: the one this launcher follows, the public ones the
    // server lists, and (for the admin view) the builds a channel may point at.
    nlohmann::json GetChannels();
    core::Result<UpdateInfo> SetChannel(const std::string& name, const std::string& code);
    core::Result<nlohmann::json> GetReleases(const std::string& platform, const std::string& channel);
    core::Result<nlohmann::json> MoveRelease(const std::string& platform, const std::string& version,
                                             const std::string& channel, const std::string& from);

    // Publishing.
    bool SetAdminKey(const std::string& key);
    bool IsAdmin() const;
    core::Status UploadBuild(const std::string& platform, const std::string& filePath, const std::string& version);
    void CancelUpload();
    core::Result<std::string> SelectFile();
    core::Result<std::string> SelectVersionFile();
    std::string GetVersionFilePath() const;
    std::string ReadBuildVersion() const;
    std::string DetectVersionFromZip(const std::string& zipPath) const;

    // The launcher's own updates.
    std::string GetLauncherVersion() const;
    core::Result<LauncherUpdateInfo> CheckLauncherUpdate();
    void ApplyLauncherUpdate();
    void RestartApp();

    // For tests and tools: the shared settings record.
    std::shared_ptr<config::SharedConfig> settings() const { return config_; }

private:
    // Start-up steps owned by the areas that need them.
    void loadAdminKey();  // credential store, or moved there from an old settings file
    void makeUpdater();
    void makeUploader();
    void loadTransferLimits();
    void loadChannel();  // after loadTransferLimits, which finds preferences.json
    std::string channelCodeFile() const;  // beside launcher.json, when no store answers
    // The update check's answer for `latest` (nothing: none published) on `channel`.
    UpdateInfo offerOf(const std::optional<protocol::LatestInfo>& latest, const std::string& channel);
    std::string launcherUpdateBaseURL() const;

    bridge::Context* ctx_ = nullptr;  // set by startup before any call is served
    std::shared_ptr<config::SharedConfig> config_;
    std::unique_ptr<updater::Updater> updater_;
    std::unique_ptr<uploader::Uploader> uploader_;

    // One cancel handle per kind of long operation, and whether one of that
    // kind runs; while any runs, the system is told (no App Nap on macOS).
    CancelSlot downloadCancel_;
    CancelSlot uploadCancel_;
    CancelSlot launcherUpdateCancel_;
    ActivityHold busy_;
    TaskFlag downloadRunning_{busy_};
    // A discard asked for while a download or verify task is still stopping
    // is carried out by that task once it has stopped, never under its feet.
    std::mutex discardMutex_;
    bool discardPending_ = false;  // guarded by discardMutex_
    void endDownloadTask();
    TaskFlag uploadRunning_{busy_};
    TaskFlag launcherUpdateRunning_{busy_};

    mutable std::mutex gameMutex_;
    std::shared_ptr<platform::ChildProcess> gameCmd_;  // guarded by gameMutex_
    // An installation is moving files into place: the game must not start.
    bool committing_ = false;  // guarded by gameMutex_

    std::unique_ptr<platform::CredentialStore> credentials_;
    // The private channel's access code, kept as the admin key is; SetChannel
    // calls are serialised so the preference and the code always match.
    std::unique_ptr<platform::CredentialStore> channelCode_;
    std::mutex channelMutex_;

    // Every download shares one limit and every upload another; they change while transfers run.
    std::shared_ptr<net::RateLimiter> downloadLimit_;
    std::shared_ptr<net::RateLimiter> uploadLimit_;
    mutable std::mutex limitsMutex_;
    config::TransferLimits limits_;  // guarded by limitsMutex_
    std::string limitsFile_;         // set by startup

    // Background work (downloads, uploads, launcher update, game supervision).
    // Declared last: destroyed first, so tasks end before the fields they use.
    TaskGroup tasks_;
};

}  // namespace app
