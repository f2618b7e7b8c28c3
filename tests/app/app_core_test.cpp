// The service's settings and window operations, its hooks, its cancel handles
// and the table that exposes its operations to the page.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "app/cancel_slot.hpp"
#include "config/launcher_config.hpp"
#include "support/recording_context.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// Runs App against a temporary HOME and a recording shell context, so settings land in a throwaway
// launcher.json and dialogs, window calls and events can be inspected afterwards. SetUp redirects
// HOME before a test body builds its App, and operations that need settings or the shell are
// called after startup(ctx_). Setter results are checked in two places, the running service and
// what config::Load reads back from disk, because the two can differ when a save fails. The
// CancelSlot tests and the test of bound names use no fixture and never call startup.
class AppCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied at once because setenv may invalidate the pointer getenv returned.
        // An unset HOME leaves the optional empty, which TearDown needs to tell apart from a HOME
        // set to an empty string.
        if (const char* h = std::getenv("HOME")) savedHome_ = h;
        ::setenv("HOME", home_.path().c_str(), 1);
    }
    void TearDown() override {
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    // Must name the very file the service reads and writes under HOME: tests plant settings here
    // before startup and look here afterwards to see whether a save took place.
    fs::path settingsFile() const { return home_.path() / "Library/Application Support/Tarvine/launcher.json"; }

    testing_support::TempDir home_;
    std::optional<std::string> savedHome_;
    testing_support::RecordingContext ctx_;
};

TEST_F(AppCoreTest, PlatformAndDevAreFixedInEveryState) {
    app::App service;
    EXPECT_EQ(service.GetPlatform(), "macos");
    EXPECT_FALSE(service.IsDev());
    service.startup(ctx_);
    EXPECT_EQ(service.GetPlatform(), "macos");
    EXPECT_FALSE(service.IsDev());
    service.shutdown();
    EXPECT_EQ(service.GetPlatform(), "macos");
    EXPECT_FALSE(service.IsDev());
}

TEST_F(AppCoreTest, StartupLoadsSettingsWithoutWritingOrEmitting) {
    writeFile(settingsFile(), R"({"dist_server_url": "http://127.0.0.1:1/dist", "install_path": "/opt/t"})");
    // The comparison is of raw bytes, so a save that kept both values but changed the spacing or
    // added keys would still be noticed.
    const std::string before = readFile(settingsFile());
    app::App service;
    service.startup(ctx_);
    EXPECT_EQ(service.GetDistServerURL(), "http://127.0.0.1:1/dist");
    EXPECT_EQ(service.settings()->get().InstallPath, "/opt/t");
    EXPECT_EQ(readFile(settingsFile()), before);
    EXPECT_TRUE(ctx_.events().empty());
}

TEST_F(AppCoreTest, SettersStoreTextUnchangedAndSaveAtOnce) {
    app::App service;
    service.startup(ctx_);

    // An empty address is a value like any other: it must survive a save and a load without being
    // replaced by a default.
    service.SetDistServerURL("");
    EXPECT_EQ(service.GetDistServerURL(), "");
    EXPECT_EQ(config::Load().DistServerURL, "");

    // The trailing space and the missing folder are deliberate. The text must not be trimmed or
    // made absolute, and storing it must not create the folder, neither under the working
    // directory nor under HOME.
    service.SetInstallPath("relative/not-there ");
    EXPECT_EQ(service.settings()->get().InstallPath, "relative/not-there ");
    EXPECT_EQ(config::Load().InstallPath, "relative/not-there ");
    EXPECT_FALSE(fs::exists("relative"));
    EXPECT_FALSE(fs::exists(home_.path() / "relative"));
}

TEST_F(AppCoreTest, SetterKeepsTheValueWhenTheSaveFails) {
    // A regular file where the Library directory belongs makes it impossible to create the
    // settings path below it, so the save fails whatever the permissions are.
    writeFile(home_.path() / "Library", "not a directory");
    app::App service;
    service.startup(ctx_);
    service.SetDistServerURL("https://elsewhere/dist");
    EXPECT_EQ(service.GetDistServerURL(), "https://elsewhere/dist");
}

TEST_F(AppCoreTest, SelectInstallPathAsksForADirectoryAndStoresNothing) {
    app::App service;
    service.startup(ctx_);
    const std::string before = service.settings()->get().InstallPath;

    // Answers are used up in the order they are queued: the first call gets a path, the second an
    // empty string, which stands for a cancelled dialog, and the third an error. Cancelling is
    // therefore a success with empty text, not a failure.
    ctx_.answerNextDialog(std::string("/chosen/dir"));
    ctx_.answerNextDialog(std::string());
    ctx_.answerNextDialog(core::fail("chooser broke"));

    const auto chosen = service.SelectInstallPath();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, "/chosen/dir");
    const auto cancelled = service.SelectInstallPath();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, "");
    const auto failed = service.SelectInstallPath();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "chooser broke");

    ASSERT_EQ(ctx_.directoryDialogs.size(), 3u);
    const auto& dialog = ctx_.directoryDialogs[0];
    EXPECT_EQ(dialog.title, "Select Install Directory");
    EXPECT_EQ(dialog.startDirectory, "");
    EXPECT_FALSE(dialog.showHiddenFiles);
    EXPECT_FALSE(dialog.canCreateDirectories);
    EXPECT_EQ(service.settings()->get().InstallPath, before);
    // No settings file was there at the start, so its absence now shows that none of the three
    // calls saved anything, not even unchanged values.
    EXPECT_FALSE(fs::exists(settingsFile()));
}

TEST_F(AppCoreTest, WindowOperationsGoThroughTheShellContext) {
    app::App service;
    service.startup(ctx_);
    service.WindowMinimise();
    service.WindowToggleMaximise();
    service.WindowToggleMaximise();
    service.WindowClose();
    EXPECT_EQ(ctx_.count(ctx_.minimised), 1);
    EXPECT_EQ(ctx_.count(ctx_.maximiseToggles), 2);
    EXPECT_EQ(ctx_.count(ctx_.quits), 1);
}

TEST_F(AppCoreTest, ShutdownSavesTheWholeRecord) {
    writeFile(settingsFile(), R"({"install_path": "/opt/t", "unknown": 1, "admin_key": ""})");
    app::App service;
    service.startup(ctx_);
    service.CancelDownload();  // nothing running: harmless
    service.CancelUpload();
    service.shutdown();
    // Loading the saved file and serialising it again must give the same bytes, so the file holds
    // exactly the record the loader understands. That is also why the unrecognised key is gone
    // after the save.
    EXPECT_EQ(readFile(settingsFile()), config::serialise(config::Load()));
    EXPECT_EQ(readFile(settingsFile()).find("unknown"), std::string::npos);
    EXPECT_EQ(config::Load().InstallPath, "/opt/t");
}

TEST_F(AppCoreTest, ShutdownBeforeStartupWritesNothing) {
    app::App service;
    service.shutdown();
    // Looking for Library rather than launcher.json also catches a save that got only as far as
    // creating directories.
    EXPECT_FALSE(fs::exists(home_.path() / "Library"));
}

// Each kind of long operation has a slot of its own.
TEST(CancelSlot, FillCancelAndFire) {
    app::CancelSlot download, upload;
    std::stop_token first = download.fill();
    std::stop_token uploadToken = upload.fill();

    // A new start replaces the handle without cancelling the earlier operation.
    std::stop_token second = download.fill();
    EXPECT_FALSE(first.stop_requested());

    // Only the handle filled last is reached. The token from the first fill belongs to a replaced
    // handle, so nothing done through this slot can stop it any more.
    download.cancel();
    EXPECT_TRUE(second.stop_requested());
    EXPECT_FALSE(first.stop_requested());
    EXPECT_FALSE(uploadToken.stop_requested()) << "cancelling a download must leave the upload running";

    // Emptied: a second cancel, or one with nothing started, does nothing.
    download.cancel();
    app::CancelSlot never;
    never.cancel();
    never.fire();

    // Shutdown fires without emptying; firing an ended operation has no effect.
    upload.fire();
    EXPECT_TRUE(uploadToken.stop_requested());
    upload.fire();
}

TEST(Bindings, EveryOperationIsCallableByItsName) {
    app::App service;
    bridge::BindingTable table;
    app::bindOperations(table, service);
    const std::set<std::string> expected = {
        "GetPlatform", "IsDev", "GetDistServerURL", "SetDistServerURL", "SetInstallPath", "SelectInstallPath",
        "WindowMinimise", "WindowToggleMaximise", "WindowClose", "GetInstallInfo", "LaunchGame", "IsGameRunning",
        "ExitGame", "CheckForUpdate", "StartDownload", "CancelDownload", "DiscardDownload", "VerifyGame", "SetAdminKey", "IsAdmin",
        "UploadBuild", "CancelUpload", "SelectFile", "SelectVersionFile", "GetVersionFilePath", "ReadBuildVersion",
        "DetectVersionFromZip", "GetLauncherVersion", "CheckLauncherUpdate", "ApplyLauncherUpdate", "RestartApp",
        "RetryNow", "GetTransferLimits", "SetTransferLimits", "GetChannels", "SetChannel", "GetReleases",
        "MoveRelease"};
    const auto names = table.names();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    EXPECT_FALSE(table.contains("startup"));
    EXPECT_FALSE(table.contains("shutdown"));
}

TEST_F(AppCoreTest, BoundOperationsConvertArgumentsAndResults) {
    app::App service;
    service.startup(ctx_);
    bridge::BindingTable table;
    app::bindOperations(table, service);

    auto platform = table.invoke("GetPlatform", "[]");
    ASSERT_TRUE(platform.ok);
    EXPECT_EQ(platform.result, "macos");
    auto dev = table.invoke("IsDev", "[]");
    EXPECT_EQ(dev.result, false);

    auto set = table.invoke("SetDistServerURL", R"(["http://127.0.0.1:9/dist"])");
    ASSERT_TRUE(set.ok) << set.error;
    EXPECT_TRUE(set.result.is_null());
    EXPECT_EQ(table.invoke("GetDistServerURL", "[]").result, "http://127.0.0.1:9/dist");

    auto wrong = table.invoke("SetInstallPath", "[42]");
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.error, "SetInstallPath: argument 1 must be a string, got number");

    ctx_.answerNextDialog(core::fail("no display"));
    auto dialog = table.invoke("SelectInstallPath", "[]");
    EXPECT_FALSE(dialog.ok);
    EXPECT_EQ(dialog.error, "no display");
}

}  // namespace
