/*
 * Asks a test server for the latest launcher version and checks what CheckForUpdate makes of the
 * answer. The tests set a status and a document, pass the current version as text, and read back
 * `Latest` and `Available` or the error with its cause. Table cases each get a new server, so the
 * request list belongs to one call.
 */
#include <gtest/gtest.h>

#include "selfupdate/selfupdate.hpp"
#include "support/launcher_update_server.hpp"

using testing_support::LauncherUpdateServer;

TEST(CheckForUpdate, ComparesTheServersVersionWithOurs) {
    // When the current version cannot be read as a number, `latest` is 0 even though the document
    // says 28. A leading plus is accepted and a leading space is not; the value of twenty nines is
    // beyond the int64 maximum of 9223372036854775807.
    struct Case {
        std::string current;
        std::string document;
        std::int64_t latest;
        bool available;
    } cases[] = {
        {"27", R"({"version": 27})", 27, false},
        {"27", R"({"version": 28})", 28, true},
        {"27", R"({"version": 26})", 26, false},
        {"27", R"({"version": 28, "notes": "ignored"})", 28, true},
        {"27", R"({})", 0, false},                       // a missing member reads as 0
        {"+27", R"({"version": 28})", 28, true},
        {"-5", R"({"version": -4})", -4, true},
        {"27", R"({"version": 9223372036854775807})", INT64_MAX, true},
        // Not a decimal integer: asked, but never behind.
        {"27-beta", R"({"version": 28})", 0, false},
        {" 27", R"({"version": 28})", 0, false},
        {"", R"({"version": 28})", 0, false},
        {"99999999999999999999", R"({"version": 28})", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current + " against " + c.document);
        LauncherUpdateServer server;
        server.setVersionDocument(200, c.document);
        auto result = selfupdate::CheckForUpdate(server.url(), c.current);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->Latest, c.latest);
        EXPECT_EQ(result->Available, c.available);
        // Exactly one request is expected, even for a current version that can never be behind.
        EXPECT_EQ(server.requestedPaths(), std::vector<std::string>{"/launcher-version.json"});
    }
}

TEST(CheckForUpdate, DevelopmentBuildAsksNothing) {
    LauncherUpdateServer server;
    // A higher version is on offer, so the result of 0 and the empty request list come from the
    // "dev" version alone.
    server.setVersionDocument(200, R"({"version": 28})");
    auto result = selfupdate::CheckForUpdate(server.url(), "dev");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Latest, 0);
    EXPECT_FALSE(result->Available);
    EXPECT_TRUE(server.requestedPaths().empty());
}

TEST(CheckForUpdate, FailuresSayWhatWentWrong) {
    // The 500 case carries a valid document, which shows that the status is judged before the
    // body. 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit integer; strings,
    // fractions and arrays are refused as well.
    struct Case {
        int status;
        std::string document;
        std::string prefix;
    } cases[] = {
        {404, "not here", "server returned 404"},
        {500, R"({"version": 28})", "server returned 500"},
        {200, R"({"version": "28"})", "failed to parse version: "},
        {200, R"({"version": 28.5})", "failed to parse version: "},
        {200, R"({"version": 18446744073709551615})", "failed to parse version: "},
        {200, "version 28", "failed to parse version: "},
        {200, "[28]", "failed to parse version: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        LauncherUpdateServer server;
        server.setVersionDocument(c.status, c.document);
        auto result = selfupdate::CheckForUpdate(server.url(), "27");
        ASSERT_FALSE(result);
        const std::string& message = result.error().message();
        EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
        // A trailing space marks the prefixes that a cause must follow. "server returned 404" ends
        // in a digit and skips this block.
        if (c.prefix.back() == ' ') {
            // The decoder's own message is kept as the cause.
            ASSERT_NE(result.error().cause(), nullptr);
            EXPECT_FALSE(result.error().cause()->message().empty());
            EXPECT_EQ(message, c.prefix + result.error().cause()->message());
        }
    }
}

TEST(CheckForUpdate, UnreachableServerIsATransportFailure) {
    std::string url;
    {
        // The server is destroyed at the end of the block, so the URL kept from it points to a
        // port where it no longer answers.
        LauncherUpdateServer gone;
        url = gone.url();
    }
    auto result = selfupdate::CheckForUpdate(url, "27");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message().rfind("failed to check launcher version: ", 0), 0u) << result.error().message();
    ASSERT_NE(result.error().cause(), nullptr);
}
