#include "release/statement.hpp"

#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "crypto/ed25519.hpp"
#include "release/signing.hpp"
#include "support/launcher_update_server.hpp"

namespace {

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kIndex = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

release::Statement sample() { return release::Statement{"macos", "1.4.2 beta", kDigest, 1048576, "", 1765000000123}; }

}  // namespace

TEST(StatementBytes, AreOneFixedTextPerContent) {
    release::Statement withIndex = sample();
    withIndex.indexSHA256 = kIndex;
    struct Case {
        const char* name;
        release::Statement statement;
        std::string bytes;
    } cases[] = {
        {"without index", sample(),
         "tarvine-release-statement 1\nplatform macos\nversion 1.4.2 beta\nsha256 " + kDigest +
             "\nsize 1048576\nsequence 1765000000123\n"},
        {"with index", withIndex,
         "tarvine-release-statement 1\nplatform macos\nversion 1.4.2 beta\nsha256 " + kDigest +
             "\nsize 1048576\nindex-sha256 " + kIndex + "\nsequence 1765000000123\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = release::canonicalBytes(c.statement);
        ASSERT_TRUE(bytes) << bytes.error().message();
        EXPECT_EQ(*bytes, c.bytes);
        auto parsed = release::parseStatement(*bytes);
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(*parsed, c.statement);
    }
}

TEST(StatementBytes, ValuesThatCannotBeSignedUnambiguouslyAreRefused) {
    auto with = [](auto change) {
        release::Statement s = sample();
        change(s);
        return s;
    };
    struct Case {
        const char* name;
        release::Statement statement;
    } cases[] = {
        {"line break in version", with([](auto& s) { s.version = "1.0\nsequence 9"; })},
        {"NUL in version", with([](auto& s) { s.version = std::string("1.0\0x", 5); })},
        {"empty version", with([](auto& s) { s.version = ""; })},
        {"upper-case digest", with([](auto& s) { s.sha256 = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"; })},
        {"short digest", with([](auto& s) { s.sha256 = "abc"; })},
        {"bad index digest", with([](auto& s) { s.indexSHA256 = "xyz"; })},
        {"negative size", with([](auto& s) { s.size = -1; })},
        {"negative sequence", with([](auto& s) { s.sequence = -5; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(release::canonicalBytes(c.statement));
    }
}

// Two spellings of one content would let a signature vouch for a text the
// launcher reads differently; only the canonical one parses.
TEST(ParseStatement, AcceptsOnlyCanonicalBytes) {
    const std::string good = *release::canonicalBytes(sample());
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"other format version", replaced("statement 1", "statement 2")},
        {"other kind", replaced("tarvine-release-statement 1", "tarvine-launcher-update 1")},
        {"leading zero", replaced("size 1048576", "size 01048576")},
        {"sign", replaced("size 1048576", "size +1048576")},
        {"fields swapped", replaced("platform macos\nversion 1.4.2 beta", "version 1.4.2 beta\nplatform macos")},
        {"field missing", replaced("size 1048576\n", "")},
        {"unknown field", replaced("sequence", "channel beta\nsequence")},
        {"no final line break", good.substr(0, good.size() - 1)},
        {"carriage returns", replaced("platform macos\n", "platform macos\r\n")},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(release::parseStatement(c.bytes));
    }
}

TEST(SignStatement, SignsTheCanonicalBytesWithThePemKey) {
    const auto key = testing_support::Ed25519Key::generate();
    auto signedStatement = release::signStatement(sample(), key.privateKeyPem());
    ASSERT_TRUE(signedStatement) << signedStatement.error().message();
    const auto bytes = crypto::decodeBase64(signedStatement->statement);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, *release::canonicalBytes(sample()));
    const auto rawKey = crypto::decodeBase64(key.publicKeyBase64());
    EXPECT_TRUE(crypto::verifyEd25519(*rawKey, *bytes, *crypto::decodeBase64(signedStatement->signature)));
    EXPECT_EQ(*crypto::publicKeyOf(key.privateKeyPem()), *rawKey);

    auto notAKey = release::signStatement(sample(), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    ASSERT_FALSE(notAKey);
    EXPECT_EQ(notAKey.error().message(), "cannot sign the release statement: the signing key is not a PEM private key");
}
