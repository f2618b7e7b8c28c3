// The latest-build query for a release channel, against a loopback server
// that keeps channels as the reference server does.
#include <gtest/gtest.h>

#include "download_env.hpp"
#include "updater/channel_choice.hpp"

namespace {

using download_env::Env;

// Live asks exactly as launchers before channels did; another channel is
// named in the query, and a code goes in its header only when there is one.
TEST(ChannelCheck, AsksForItsChannelAndSendsTheCodeOnlyWhenThereIsOne) {
    Env env;
    env.server.hold("1.0", "live bytes");
    env.server.hold("1.1", "beta bytes", "Fixed the bridge.");
    env.server.hold("2.0", "staff bytes");
    env.server.defineChannel("beta");
    env.server.defineChannel("staff", "sesame");
    env.server.point("live", "1.0");
    env.server.point("beta", "1.1");
    env.server.point("staff", "2.0");

    struct Case {
        updater::ChannelChoice choice;
        std::string target;
        std::string version;
        std::string notes;
    } cases[] = {
        {{"live", ""}, "/api/v1/builds/latest?platform=macos", "1.0", ""},
        {{"beta", ""}, "/api/v1/builds/latest?platform=macos&channel=beta", "1.1", "Fixed the bridge."},
        {{"staff", "sesame"}, "/api/v1/builds/latest?platform=macos&channel=staff", "2.0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice.name);
        auto latest = env.engine->CheckLatest(c.choice);
        ASSERT_TRUE(latest) << latest.error().message();
        ASSERT_TRUE(latest->has_value());
        EXPECT_EQ((*latest)->Version, c.version);
        EXPECT_EQ((*latest)->Channel, c.choice.name);
        EXPECT_EQ((*latest)->Notes, c.notes);
        const auto request = env.server.latestRequests().back();
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.hasHeader("X-Channel-Code"), !c.choice.code.empty());
        if (!c.choice.code.empty()) EXPECT_EQ(request.header("X-Channel-Code"), c.choice.code);
    }

    // The check without a channel asks for the one set.
    env.engine->setChannel({"beta", ""});
    auto followed = env.engine->CheckLatest();
    ASSERT_TRUE(followed && followed->has_value());
    EXPECT_EQ((*followed)->Version, "1.1");
}

// A refused channel fails with the server's own text; a channel without a
// build, like live without one, is simply nothing to offer.
TEST(ChannelCheck, RefusalsAreTheServersTextsAndAnEmptyChannelIsNoBuild) {
    Env env;
    env.server.hold("2.0", "staff bytes");
    env.server.defineChannel("staff", "sesame");
    env.server.defineChannel("empty");
    env.server.point("staff", "2.0");

    struct Case {
        updater::ChannelChoice choice;
        std::optional<std::string> error;  // nothing: no build, no error
    } cases[] = {
        {{"staff", ""}, "this channel needs an access code"},
        {{"staff", "wrong"}, "the access code is not valid for this channel"},
        {{"nosuch", ""}, "no such channel"},
        {{"../x", ""}, "no such channel"},
        {{"staff", "a\nb"}, "the access code is not valid for this channel"},
        {{"empty", ""}, std::nullopt},
        {{"live", ""}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice.name + "/" + c.choice.code);
        auto latest = env.engine->CheckLatest(c.choice);
        if (c.error) {
            ASSERT_FALSE(latest);
            EXPECT_EQ(latest.error().message(), *c.error);
        } else {
            ASSERT_TRUE(latest) << latest.error().message();
            EXPECT_FALSE(latest->has_value());
        }
    }
    // A malformed name or code is refused before anything is sent.
    for (const auto& r : env.server.latestRequests()) {
        EXPECT_EQ(r.target.find("../x"), std::string::npos);
        EXPECT_NE(r.header("X-Channel-Code"), "a\nb");
    }

    // A 403 without a reason of its own still says what happened.
    env.server.setLatestAnswer(403, "<html>Forbidden</html>");
    auto bare = env.engine->CheckLatest(updater::ChannelChoice{"staff", ""});
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().message(), "server returned status 403");
}

}  // namespace
