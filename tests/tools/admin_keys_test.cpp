/*
 * Checks how the admin key file is read: what text parse() takes, which keys the result accepts,
 * and what the errors reveal. Stored lines are made with hashLine(), whose own output is pinned
 * against a known digest in the first test.
 */
#include <gtest/gtest.h>

#include "admin_keys.hpp"
#include "server_fixture.hpp"

namespace {

using distserver::AdminKeys;

TEST(AdminKeys, HashLineIsTheLowerCaseHexDigestOfTheKey) {
    // sha256("secret"), as printed by sha256sum.
    EXPECT_EQ(AdminKeys::hashLine("secret"), "2bb1b87d13acad6621975845e70f331de99e587ba9d7a8235e210fccde5a0411");
}

TEST(AdminKeys, AcceptsExactlyTheStoredKeys) {
    // The text mixes a comment, a blank line, a CRLF ending and spaces around a digest, all of
    // which must be tolerated.
    auto keys = AdminKeys::parse("# studio keys\n\n" + AdminKeys::hashLine("first key") + "\r\n  " +
                                 AdminKeys::hashLine("second") + "  \n");
    ASSERT_TRUE(keys) << keys.error().message();
    EXPECT_TRUE(keys->accepts("first key"));
    EXPECT_TRUE(keys->accepts("second"));
    // Near misses show that the key itself is compared exactly, without trimming, case folding or
    // prefix matching.
    for (const char* wrong : {"", "first key ", "First key", "first", "second\n", "third"}) {
        EXPECT_FALSE(keys->accepts(wrong)) << '"' << wrong << '"';
    }
}

TEST(AdminKeys, EmptyFileAcceptsNoKey) {
    auto keys = AdminKeys::parse("");
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->empty());
    EXPECT_FALSE(keys->accepts("anything"));
}

TEST(AdminKeys, MalformedLinesAreRefusedWithTheirNumberButNotTheirText) {
    const std::string good = AdminKeys::hashLine("k");
    std::string upper = good;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        std::string text;
        const char* line;
    } cases[] = {
        {good + "\nmy-raw-admin-key\n", "line 2"},       // a key pasted instead of its hash
        {upper + "\n", "line 1"},                        // digits must be lower case
        {good.substr(1) + "\n", "line 1"},               // one digit short
        {"\n\n" + good + "0\n", "line 3"},               // one digit too many
    };
    for (const auto& c : cases) {
        auto keys = AdminKeys::parse(c.text);
        ASSERT_FALSE(keys) << c.text;
        EXPECT_NE(keys.error().message().find(c.line), std::string::npos) << keys.error().message();
        // A raw key pasted by mistake is a secret, so the message may name its line but not quote
        // it.
        EXPECT_EQ(keys.error().message().find("my-raw-admin-key"), std::string::npos);
    }
}

TEST(AdminKeys, MissingFileIsAnError) {
    tools_test::TempDir dir;
    auto keys = AdminKeys::load(dir / "absent");
    ASSERT_FALSE(keys);
    EXPECT_NE(keys.error().message().find("absent"), std::string::npos);
}

}  // namespace
