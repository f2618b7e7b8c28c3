/*
 * Checks how the launcher finds, starts, tracks and stops the game, using real processes. The path
 * tests call the lookup functions directly on directory trees they build. The fixture tests drive
 * a whole app::App whose HOME is a temporary directory and whose game is a small shell script.
 * Launch and exit show up as events in a recording context, so a test waits for "game:exited"
 * before it reads what the script left behind or checks the final state. The last test also forks
 * a child that dies in the middle of an install, to get a half-committed build on disk.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "app/app.hpp"
#include "app/game_paths.hpp"
#include "support/recording_context.hpp"
#include "support/zip_builder.hpp"
#include "updater/beneath.hpp"
#include "updater/install_transaction.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using testing_support::TempDir;

// A file that can't be opened gives an empty string rather than an error, which lets a test poll
// for a file that a game has yet to write.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// mode is set. Setting the mode explicitly also makes it independent of the umask.
void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, mode);
}

// Records, at the moment "game:exited" is emitted, what IsGameRunning answers.
class GameContext : public testing_support::RecordingContext {
public:
    using RecordingContext::emit;
    // The answer is stored before the event is passed on, so a test woken by
    // waitFor("game:exited") already finds its entry in runningAtExit. The inner block releases
    // the mutex before the base class runs.
    void emit(const std::string& name) override {
        if (name == "game:exited" && app) {
            std::lock_guard lock(mutex);
            runningAtExit.push_back(app->IsGameRunning());
        }
        RecordingContext::emit(name);
    }
    // Not owned. While it is null, events are recorded without asking IsGameRunning.
    app::App* app = nullptr;
    std::mutex mutex;
    std::vector<bool> runningAtExit;
};

class GameTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        // HOME has to point into the temporary directory before startup runs, so that the app
        // under test works there and not in the user's real home.
        install = home.path() / "Games" / "Tarvine";
        fs::create_directories(install);
        ctx.app = &service;
        service.startup(ctx);
        service.SetInstallPath(install.string());
    }
    // Ends a game that a failed assertion left behind, such as a script sleeping for 600 seconds.
    // With no game running the call does nothing.
    void TearDown() override { service.ExitGame(); }

    // A bundle whose executable is a shell script.
    fs::path makeBundle(const std::string& bundle, const std::string& script, const std::string& name = "Tarvine") {
        const fs::path exe = install / bundle / "Contents" / "MacOS" / name;
        writeFile(exe, "#!/bin/sh\n" + script + "\n", fs::perms(0755));
        return exe;
    }

    // Members are destroyed in reverse order: the service goes first, while the context it reports
    // to and the directory it works in still exist.
    TempDir home;
    fs::path install;
    GameContext ctx;
    app::App service;
};

}  // namespace

TEST(GamePaths, BundleIsTheFirstDotAppEntryInByteOrder) {
    TempDir dir;
    // Each case gets its own install directory, named after the case. Byte order puts '.' (0x2E)
    // before 'A' (0x41) and 'Z' (0x5A) before 'a' (0x61), so ".cache.app" beats "Alpha.app" and
    // "Zeta.app" beats "alpha.app". With no match the answer falls back to "Tarvine.app", though
    // nothing by that name exists.
    struct Case {
        const char* name;
        std::vector<std::string> dirs, files;
        std::string bundle;
    } cases[] = {
        {"empty", {}, {}, "Tarvine.app"},
        {"alphabetical", {"Beta.app", "Alpha.app"}, {}, "Alpha.app"},
        {"upper case sorts first", {"alpha.app", "Zeta.app"}, {}, "Zeta.app"},
        {"hidden names count", {"Alpha.app", ".cache.app"}, {}, ".cache.app"},
        {"letter case of the suffix counts", {"Game.APP", "Other"}, {}, "Tarvine.app"},
        {"plain files count", {"Beta.app"}, {"Alpha.app"}, "Alpha.app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path install = dir.path() / c.name;
        fs::create_directories(install);
        for (const auto& d : c.dirs) fs::create_directory(install / d);
        for (const auto& f : c.files) writeFile(install / f, "");
        EXPECT_EQ(app::gameExecutablePath(install.string()), (install / c.bundle).string());
    }
    // A missing install directory is treated like an empty one: the default name comes back and no
    // error is raised.
    EXPECT_EQ(app::gameExecutablePath((dir.path() / "missing").string()), (dir.path() / "missing" / "Tarvine.app").string());
}

// The names sort so that every unsuitable entry precedes the right one: a directory with execute
// bits, a dangling link, then a file of mode 0644. Tarvine wins over Zed only by its earlier name.
TEST(GamePaths, ExecutableIsTheFirstEntryWithAnExecuteBit) {
    TempDir dir;
    const fs::path macos = dir.path() / "Game.app" / "Contents" / "MacOS";
    fs::create_directories(macos / "AAA-directory");
    fs::permissions(macos / "AAA-directory", fs::perms(0755));
    fs::create_symlink(macos / "nowhere", macos / "BBB-dangling");
    writeFile(macos / "README", "read me", fs::perms(0644));
    writeFile(macos / "Tarvine", "#!/bin/sh\n", fs::perms(0700));
    writeFile(macos / "Zed", "#!/bin/sh\n", fs::perms(0755));

    auto found = app::findMacOSBinary((dir.path() / "Game.app").string());
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, (macos / "Tarvine").string());

    // A link to an executable qualifies by its target's mode.
    fs::create_symlink(macos / "Zed", macos / "Linked");
    // "Linked" sorts before "README" and "Tarvine", so it becomes the first match once it exists.
    EXPECT_EQ(*app::findMacOSBinary((dir.path() / "Game.app").string()), (macos / "Linked").string());

    // Group or other execute bits are enough.
    const fs::path other = dir.path() / "Other.app" / "Contents" / "MacOS";
    // Mode 0641 gives the owner read and write only, and execute to others alone. The lookup
    // therefore tests the mode bits, not whether the current user could run the file.
    writeFile(other / "game", "", fs::perms(0641));
    EXPECT_EQ(*app::findMacOSBinary((dir.path() / "Other.app").string()), (other / "game").string());
}

// The two failures stay distinct: a readable directory without a match names that directory, while
// one that can't be opened carries the system's error text.
TEST(GamePaths, ExecutableLookupFailures) {
    TempDir dir;
    writeFile(dir.path() / "Empty.app" / "Contents" / "MacOS" / "README", "", fs::perms(0644));
    fs::create_directories(dir.path() / "Bare.app");

    auto none = app::findMacOSBinary((dir.path() / "Empty.app").string());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no executable found in " + (dir.path() / "Empty.app/Contents/MacOS").string());

    auto missing = app::findMacOSBinary((dir.path() / "Bare.app").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "open " + (dir.path() / "Bare.app/Contents/MacOS").string() + ": No such file or directory");
}

TEST_F(GameTest, InstallInfoReportsTheBundlesPresence) {
    auto info = service.GetInstallInfo();
    EXPECT_FALSE(info.GameInstalled);
    EXPECT_EQ(info.InstallPath, install.string());
    EXPECT_EQ(info.Platform, "macos");
    EXPECT_EQ(info.CurrentVersion, service.settings()->get().CurrentVersion);

    // A bundle without any executable still counts as installed.
    fs::create_directories(install / "Tarvine.app" / "Contents" / "MacOS");
    EXPECT_TRUE(service.GetInstallInfo().GameInstalled);

    // An install path that doesn't exist reads as not installed.
    service.SetInstallPath((home.path() / "nowhere").string());
    EXPECT_FALSE(service.GetInstallInfo().GameInstalled);
}

TEST_F(GameTest, LaunchFailuresNameTheBundleAndEmitNothing) {
    auto missing = service.LaunchGame();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "game executable not found at " + (install / "Tarvine.app").string());

    // A plain file named like a bundle sorts first and is taken as the game.
    writeFile(install / "A.app", "not a bundle");
    EXPECT_TRUE(service.GetInstallInfo().GameInstalled);
    auto notBundle = service.LaunchGame();
    ASSERT_FALSE(notBundle);
    const std::string prefix = "could not find game binary in " + (install / "A.app").string() + ": ";
    EXPECT_EQ(notBundle.error().message(),
              prefix + "open " + (install / "A.app/Contents/MacOS").string() + ": Not a directory");
    // While A.app exists it sorts before Tarvine.app and would be picked again by the next launch.
    fs::remove(install / "A.app");

    writeFile(install / "Tarvine.app" / "Contents" / "MacOS" / "README", "", fs::perms(0644));
    auto noBinary = service.LaunchGame();
    ASSERT_FALSE(noBinary);
    const std::string cause = "no executable found in " + (install / "Tarvine.app/Contents/MacOS").string();
    EXPECT_EQ(noBinary.error().message(), "could not find game binary in " + (install / "Tarvine.app").string() + ": " + cause);
    // The outer message already contains the cause's text, and the original error stays reachable
    // through cause().
    ASSERT_NE(noBinary.error().cause(), nullptr);
    EXPECT_EQ(noBinary.error().cause()->message(), cause);

    EXPECT_TRUE(ctx.events().empty());
    EXPECT_FALSE(service.IsGameRunning());
}

TEST_F(GameTest, RunsTheExecutableAloneAndReportsStartThenEnd) {
    const fs::path marker = home.path() / "ran";
    writeFile(install / "Tarvine.app" / "Contents" / "MacOS" / "README", "", fs::perms(0644));
    // The script writes its own path and its argument count, so "|0" at the end proves that the
    // game was started without arguments.
    const fs::path exe = makeBundle("Tarvine.app", "echo \"$0|$#\" > " + marker.string(), "Game");

    ASSERT_TRUE(service.LaunchGame());
    ASSERT_TRUE(ctx.waitFor("game:exited"));
    EXPECT_EQ(ctx.eventNames(), (std::vector<std::string>{"game:started", "game:exited"}));
    for (const auto& e : ctx.events()) EXPECT_FALSE(e.arg.has_value());
    EXPECT_EQ(readFile(marker), exe.string() + "|0\n");
    EXPECT_FALSE(service.IsGameRunning());
    std::lock_guard lock(ctx.mutex);
    // One exit, and IsGameRunning already answered false then: the handle is cleared before the
    // event goes out, so a listener may rely on it.
    EXPECT_EQ(ctx.runningAtExit, std::vector<bool>{false});
}

TEST_F(GameTest, ExitGameKillsTheRunningGame) {
    service.ExitGame();  // nothing running: nothing happens
    EXPECT_TRUE(ctx.events().empty());

    // exec makes sleep take over the shell's process, so the kill ends the sleeper itself. Without
    // it, killing the shell could leave sleep running.
    makeBundle("Tarvine.app", "exec sleep 600");
    ASSERT_TRUE(service.LaunchGame());
    EXPECT_TRUE(service.IsGameRunning());

    service.ExitGame();
    ASSERT_TRUE(ctx.waitFor("game:exited"));
    EXPECT_FALSE(service.IsGameRunning());
    EXPECT_EQ(ctx.eventNames(), (std::vector<std::string>{"game:started", "game:exited"}));
    std::lock_guard lock(ctx.mutex);
    EXPECT_EQ(ctx.runningAtExit, std::vector<bool>{false});
}

TEST_F(GameTest, TwoLaunchesRunTwoGamesAndEitherEndClearsTheHandle) {
    const fs::path pids = home.path() / "pids";
    // The shell writes its pid before exec, and exec keeps that pid, so the file lists the
    // processes that really are the games. Appending with >> keeps both entries.
    makeBundle("Tarvine.app", "echo $$ >> " + pids.string() + "; exec sleep 600");
    ASSERT_TRUE(service.LaunchGame());
    ASSERT_TRUE(service.LaunchGame());
    EXPECT_TRUE(service.IsGameRunning());

    // Both games have written their pids.
    std::vector<pid_t> started;
    // Polls for up to about 20 seconds (2000 rounds of 10 ms). The whole file is read again each
    // round, so the list is cleared first to avoid counting a pid twice.
    for (int i = 0; i < 2000 && started.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        started.clear();
        std::istringstream in(readFile(pids));
        for (pid_t p; in >> p;) started.push_back(p);
    }
    ASSERT_EQ(started.size(), 2u);

    // ExitGame reaches the second one; the first keeps running.
    service.ExitGame();
    ASSERT_TRUE(ctx.waitFor("game:exited"));
    // False even though the first game is still alive: the app tracks only the latest launch.
    EXPECT_FALSE(service.IsGameRunning());
    // Signal 0 only probes whether a pid exists, and it succeeds for an ended but unreaped child
    // too. A single survivor thus shows that the killed game was reaped before its exit was
    // reported.
    std::vector<pid_t> survivors;
    for (pid_t p : started)
        if (::kill(p, 0) == 0) survivors.push_back(p);
    ASSERT_EQ(survivors.size(), 1u);

    // The first game's end is reported too. It is still our unreaped child, so
    // its pid cannot have been reused.
    ::kill(survivors[0], SIGKILL);
    // One exit is already recorded, so the wait must ask for the second or it would return at
    // once.
    ASSERT_TRUE(ctx.waitFor("game:exited", 2));
    EXPECT_EQ(ctx.eventNames(), (std::vector<std::string>{"game:started", "game:started", "game:exited", "game:exited"}));
}

// A commit cut short (the launcher killed in the middle of it) leaves parts
// of two builds: PLAY waits until the next start has completed it.
TEST_F(GameTest, PlayWaitsForAnInterruptedUpdateToBeCompleted) {
    const fs::path marker = home.path() / "ran";
    testing_support::ZipBuilder one;
    // The mode 0100755 is octal: the regular-file type bit plus permissions 0755, which keep the
    // extracted script executable.
    one.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\necho one > " + marker.string() + "\n", 0100755);
    testing_support::ZipBuilder two;
    two.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\necho two > " + marker.string() + "\n", 0100755);
    two.unixFile("Tarvine.app/Contents/Resources/data.pak", "data", 0100644);
    // Packs the build into an archive under home and installs it into the same directory the
    // service uses. A failure to open that directory is returned as the status.
    auto installBuild = [&](const testing_support::ZipBuilder& zip, const std::string& version,
                            const updater::InstallHooks& hooks) {
        const fs::path archive = home.path() / (version + ".zip");
        zip.write(archive);
        auto root = updater::InstallRoot::open(install.string(), true);
        return root ? updater::installArchive({}, *root, archive.string(), updater::ArchiveBuild{version, "", 0, 0}, hooks,
                                                 nullptr, 0u)
                    : core::Status(core::fail(root.error()));
    };
    // A first complete build is needed so that the interrupted commit has something to replace.
    ASSERT_TRUE(installBuild(one, "1.0", {}));

    // The install runs in a child so that it can stop dead after its first commit step. _exit runs
    // no destructors or exit handlers, so nothing gets a chance to tidy up, much as with a kill.
    // Code 42 proves that the hook fired; 1 would mean the install returned without stopping
    // there.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        updater::InstallHooks hooks;
        hooks.afterCommitStep = [](std::size_t done) {
            if (done == 1) ::_exit(42);
        };
        (void)installBuild(two, "2.0", hooks);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 42);

    auto refused = service.LaunchGame();
    ASSERT_FALSE(refused) << "a game made of two builds was started";
    EXPECT_EQ(refused.error().message(), "finish the interrupted update first");
    EXPECT_TRUE(ctx.events().empty());
    EXPECT_FALSE(service.IsGameRunning());

    // The next start completes the commit; then the new build plays.
    GameContext nextCtx;
    // This second app shares HOME but is never given an install path, so it must find the
    // directory and the unfinished commit from what is on disk. Its context is declared first and
    // so outlives it.
    app::App next;
    nextCtx.app = &next;
    next.startup(nextCtx);
    EXPECT_EQ(next.GetInstallInfo().CurrentVersion, "2.0");
    ASSERT_TRUE(next.LaunchGame());
    ASSERT_TRUE(nextCtx.waitFor("game:exited"));
    // The marker is written only by a game that ran, so "two" shows that the completed build's
    // script was the one started.
    EXPECT_EQ(readFile(marker), "two\n");
}
