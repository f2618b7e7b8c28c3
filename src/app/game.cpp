// The installed game: install state, starting it, watching it, force-quitting it.
#include <sys/stat.h>

#include "app/app.hpp"
#include "app/game_paths.hpp"
#include "app/installed_release.hpp"
#include "core/platform_word.hpp"
#include "platform/process.hpp"
#include "updater/commit.hpp"

namespace app {

InstallInfo App::GetInstallInfo() const {
    const auto settings = config_->get();
    struct stat st {};
    InstallInfo info;
    info.CurrentVersion = settings.CurrentVersion;
    info.InstallPath = settings.InstallPath;
    info.GameInstalled = ::stat(gameExecutablePath(settings.InstallPath).c_str(), &st) == 0;
    info.Platform = core::kPlatformWord;
    if (!settings.CurrentVersion.empty()) info.Notes = installedNotes(settings.InstallPath, settings.CurrentVersion);
    return info;
}

core::Status App::LaunchGame() {
    const std::string installDir = config_->get().InstallPath;
    std::shared_ptr<platform::ChildProcess> game;
    {
        // Checked and started under one lock, so a commit cannot begin in between.
        std::lock_guard lock(gameMutex_);
        if (committing_) return core::fail("the game is being updated: try again when the update has finished");
        // A commit cut short leaves parts of two builds until it is completed
        // (at the next start, download or verification).
        if (updater::commitPending(installDir)) return core::fail("finish the interrupted update first");

        const std::string bundle = gameExecutablePath(installDir);
        struct stat st {};
        if (::stat(bundle.c_str(), &st) != 0) return core::fail("game executable not found at " + bundle);
        auto binary = findMacOSBinary(bundle);
        if (!binary) return core::wrapped("could not find game binary in " + bundle, binary.error());

        auto started = platform::ChildProcess::start(*binary);
        if (!started) return core::fail(started.error());
        game = std::move(*started);
        gameCmd_ = game;
    }
    ctx_->emit("game:started");

    // Started after "game:started", so the page always sees the start before the end.
    tasks_.spawn([this, game](std::stop_token stop) {
        auto ended = game->wait(stop);
        // The service is going away: the game keeps running unwatched.
        if (!ended && stop.stop_requested()) return;
        {
            std::lock_guard lock(gameMutex_);
            gameCmd_.reset();
        }
        // Emptied first, so a page asking IsGameRunning on this event hears false.
        ctx_->emit("game:exited");
    });
    return {};
}

bool App::IsGameRunning() const {
    std::lock_guard lock(gameMutex_);
    return gameCmd_ != nullptr;
}

void App::ExitGame() {
    std::shared_ptr<platform::ChildProcess> game;
    {
        std::lock_guard lock(gameMutex_);
        game = gameCmd_;
    }
    // The supervision task reports the end once the process has died.
    if (game) game->kill();
}

}  // namespace app
