/*
 * Runs the launcher's check for and installation of its own updates, with the App service pointed
 * at a test server through the environment. The fixture sets the variables, then starts the
 * service; the tests set what the server answers and call the service. A check gives its result as
 * the return value, while an installation reports through events in the recording context, so the
 * second test waits for those. The executable at stake is the running test program itself, which
 * must come through unchanged.
 */
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "build_info.hpp"
#include "platform/executable_path.hpp"
#include "support/activity_recorder.hpp"
#include "support/launcher_update_server.hpp"
#include "support/recording_context.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::LauncherUpdateServer;

namespace {

class LauncherUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so the service is never started and the test body
        // does not run; TearDown still does.
        if (!build_info::kTestOverrides) GTEST_SKIP() << "needs a build with TARVINE_TEST_OVERRIDES=ON";
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("TARVINE_LAUNCHER_UPDATE_URL", server.url().c_str(), 1);
        service.startup(ctx);
    }
    void TearDown() override { ::unsetenv("TARVINE_LAUNCHER_UPDATE_URL"); }

    LauncherUpdateServer server;
    testing_support::TempDir home;
    testing_support::RecordingContext ctx;
    testing_support::ActivityRecorder activities;
    // Declared last because it is built from `activities`; it is also destroyed first, while the
    // context and server it works with still exist.
    app::App service{activities.starter()};
};

}  // namespace

TEST_F(LauncherUpdateTest, CheckAsksTheUpdateServerAboutThisBuildsVersion) {
    const std::string current = build_info::kLauncherVersion;
    EXPECT_EQ(service.GetLauncherVersion(), current);
    // "dev" is not a number, so std::stoll below would throw on it. Such a build must answer
    // without sending the server a request.
    if (current == "dev") {
        auto info = service.CheckLauncherUpdate();
        ASSERT_TRUE(info);
        EXPECT_FALSE(info->Available);
        EXPECT_EQ(info->LatestVersion, 0);
        EXPECT_TRUE(server.requestedPaths().empty());
        return;
    }
    const std::int64_t ours = std::stoll(current);
    // With a build numbered 41, the server offers 41 and then 42: the first is no update, the
    // second is.
    for (std::int64_t offered : {ours, ours + 1}) {
        server.setVersionDocument(200, "{\"version\": " + std::to_string(offered) + "}");
        auto info = service.CheckLauncherUpdate();
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_EQ(info->Available, offered > ours);
        EXPECT_EQ(info->LatestVersion, offered);
        EXPECT_EQ(info->CurrentVersion, current);
        // The page reads these lower-case keys, not the C++ field names. The latest version is a
        // number there, the current one a string.
        EXPECT_EQ(nlohmann::json(*info),
                  (nlohmann::json{{"available", offered > ours}, {"latestVersion", offered}, {"currentVersion", current}}));
    }

    server.setVersionDocument(503, "busy");
    auto failed = service.CheckLauncherUpdate();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "server returned 503");
}

TEST_F(LauncherUpdateTest, AnUpdateThatCannotBeVerifiedEndsInOneErrorAndLeavesThisExecutable) {
    const std::string update = "#!/bin/sh\necho not signed\n";
    server.publish(update, "", "");
    server.setSignature(404, "no signature");
    // The refusal depends on the build: without a signing key it comes before the signature
    // matters, with one the 404 for the signature is what stops the update.
    const std::string expected = std::string(build_info::kUpdatePublicKey).empty()
                                     ? "launcher updates are disabled: this build carries no update signing key"
                                     : "signature server returned 404";
    auto self = platform::executablePath();
    ASSERT_TRUE(self);
    const auto sizeBefore = fs::file_size(*self);

    // The second start after the first has ended is accepted again.
    for (std::size_t round = 1; round <= 2; ++round) {
        service.ApplyLauncherUpdate();
        // Events accumulate in the context, so round 2 waits for a second error, not for the one
        // round 1 left behind.
        ASSERT_TRUE(ctx.waitFor("launcher:update:error", round));
        // The system was told of the update, and told of its end before the page.
        EXPECT_EQ(activities.begun(), static_cast<int>(round));
        EXPECT_EQ(activities.held(), 0);
    }
    auto errors = ctx.eventsNamed("launcher:update:error");
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& e : errors) EXPECT_EQ(e.arg, nlohmann::json(expected));
    EXPECT_TRUE(ctx.eventsNamed("launcher:update:complete").empty());

    const fs::path dir = fs::path(*self).parent_path();
    const std::string name = fs::path(*self).filename().string();
    EXPECT_EQ(fs::file_size(*self), sizeBefore);
    // For an executable called `app_tests` this is `.app_tests.new` beside it: no partly installed
    // file may be left there.
    EXPECT_FALSE(fs::exists(dir / ("." + name + ".new")));
}
