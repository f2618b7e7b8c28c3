// The latest-build query against a loopback distribution server.
#include <gtest/gtest.h>

#include "download_env.hpp"

namespace {

using download_env::Env;

TEST(CheckLatest, ReturnsThePublishedBuild) {
    Env env;
    env.server.publish("1.4.2", "zipbytes", "abc123", 4096);
    auto latest = env.engine->CheckLatest();
    ASSERT_TRUE(latest.has_value()) << latest.error().message();
    ASSERT_TRUE(latest->has_value());
    EXPECT_EQ((*latest)->Version, "1.4.2");
    EXPECT_EQ((*latest)->Platform, "macos");
    EXPECT_EQ((*latest)->Size, 4096);
    EXPECT_EQ((*latest)->SHA256, "abc123");
    EXPECT_EQ((*latest)->UploadedAt, "2024-05-01T10:00:00Z");

    auto requests = env.server.latestRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/v1/builds/latest?platform=macos");
    EXPECT_FALSE(requests[0].hasHeader("Range"));
}

TEST(CheckLatest, NotPublishedIsNoRecordAndNoError) {
    Env env;
    env.server.setLatestAnswer(404, "this body is not read: {");
    auto latest = env.engine->CheckLatest();
    ASSERT_TRUE(latest.has_value()) << latest.error().message();
    EXPECT_FALSE(latest->has_value());
}

TEST(CheckLatest, FailureTexts) {
    struct Case {
        int status;
        std::string body;
        std::string message;  // exact, or a prefix when it ends in ": "
    };
    const Case cases[] = {
        {500, "{}", "server returned status 500"},
        {403, R"({"status":"success","data":{}})", "server returned status 403"},
        {204, "", "server returned status 204"},
        {200, R"({"status":"success","data":{"size":"12"}})", "failed to parse response: "},
        {200, "<html>busy</html>", "failed to parse response: "},
        {200, "", "failed to parse response: "},
    };
    for (const auto& c : cases) {
        Env env;
        env.server.setLatestAnswer(c.status, c.body);
        auto latest = env.engine->CheckLatest();
        ASSERT_FALSE(latest.has_value()) << c.status << " " << c.body;
        if (c.message.ends_with(": ")) {
            EXPECT_TRUE(latest.error().message().starts_with(c.message)) << latest.error().message();
            ASSERT_NE(latest.error().cause(), nullptr);
        } else {
            EXPECT_EQ(latest.error().message(), c.message);
        }
    }
}

TEST(CheckLatest, NoAnswerIsWrappedWithTheClientsReason) {
    Env env;
    // A port with nothing listening: the server of another Env, already gone.
    std::string deadURL;
    {
        testing_support::DistServer gone;
        deadURL = gone.url();
    }
    env.settings->modify([&](config::LauncherConfig& c) { c.DistServerURL = deadURL; });
    auto latest = env.engine->CheckLatest();
    ASSERT_FALSE(latest.has_value());
    EXPECT_TRUE(latest.error().message().starts_with("failed to check for updates: ")) << latest.error().message();
    ASSERT_NE(latest.error().cause(), nullptr);
    EXPECT_FALSE(latest.error().cause()->message().empty());
}

TEST(CheckLatest, BaseAddressIsUsedAsStored) {
    Env env;
    env.server.publish("1", "z");
    struct Case {
        std::string suffix;
        std::string target;
    };
    const Case cases[] = {
        {"", "/api/v1/builds/latest?platform=macos"},
        {"/", "//api/v1/builds/latest?platform=macos"},
        {"/dist", "/dist/api/v1/builds/latest?platform=macos"},
    };
    for (const auto& c : cases) {
        env.settings->modify([&](config::LauncherConfig& s) { s.DistServerURL = env.server.url() + c.suffix; });
        ASSERT_TRUE(env.engine->CheckLatest().has_value());
        EXPECT_EQ(env.server.latestRequests().back().target, c.target);
    }
}

TEST(CheckLatest, FirstJsonValueCountsEvenWithALongTail) {
    Env env;
    // Far more trailing bytes than an answer ever needs.
    env.server.setLatestAnswer(200, R"({"data":{"version":"7"}})" + std::string(3 << 20, ' ') + "tail");
    auto latest = env.engine->CheckLatest();
    ASSERT_TRUE(latest.has_value()) << latest.error().message();
    ASSERT_TRUE(latest->has_value());
    EXPECT_EQ((*latest)->Version, "7");
}

}  // namespace
