#include "release/statement.hpp"

#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "crypto/ed25519.hpp"
#include "release/signing.hpp"
#include "support/launcher_update_server.hpp"

namespace {

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kIndex = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// `text` with its first `from` replaced by `to`.
std::string replacedIn(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

release::Statement sample() { return release::Statement{"macos", "1.4.2 beta", kDigest, 1048576, "", 1765000000123}; }

}  // namespace

TEST(StatementBytes, AreOneFixedTextPerContent) {
    release::Statement withIndex = sample();
    withIndex.indexSHA256 = kIndex;
    release::Statement beta = withIndex;
    beta.channel = "beta";
    release::Statement liveWithNotes = sample();
    liveWithNotes.notesSHA256 = kDigest;
    release::Statement betaWithNotes = beta;
    betaWithNotes.notesSHA256 = kDigest;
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
        // Another channel or notes need format 2; a plain live release stays in format 1.
        {"on a channel", beta,
         "tarvine-release-statement 2\nplatform macos\nversion 1.4.2 beta\nsha256 " + kDigest +
             "\nsize 1048576\nindex-sha256 " + kIndex + "\nchannel beta\nsequence 1765000000123\n"},
        {"live with notes", liveWithNotes,
         "tarvine-release-statement 2\nplatform macos\nversion 1.4.2 beta\nsha256 " + kDigest +
             "\nsize 1048576\nchannel live\nnotes-sha256 " + kDigest + "\nsequence 1765000000123\n"},
        {"on a channel with notes", betaWithNotes,
         "tarvine-release-statement 2\nplatform macos\nversion 1.4.2 beta\nsha256 " + kDigest +
             "\nsize 1048576\nindex-sha256 " + kIndex + "\nchannel beta\nnotes-sha256 " + kDigest +
             "\nsequence 1765000000123\n"},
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
        {"empty channel", with([](auto& s) { s.channel = ""; })},
        {"upper-case channel", with([](auto& s) { s.channel = "Beta"; })},
        {"channel with a path", with([](auto& s) { s.channel = "../live"; })},
        {"long channel", with([](auto& s) { s.channel = std::string(33, 'b'); })},
        {"bad notes digest", with([](auto& s) { s.notesSHA256 = "abc"; })},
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
    auto replaced = [&](const std::string& from, const std::string& to) { return replacedIn(good, from, to); };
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

TEST(ParseStatement, FormatTwoAcceptsOnlyCanonicalBytes) {
    release::Statement beta = sample();
    beta.channel = "beta";
    beta.notesSHA256 = kDigest;
    const std::string good = *release::canonicalBytes(beta);
    auto replaced = [&](const std::string& from, const std::string& to) { return replacedIn(good, from, to); };
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"channel missing", replaced("channel beta\n", "")},
        {"notes before channel", replaced("channel beta\nnotes-sha256 " + kDigest, "notes-sha256 " + kDigest + "\nchannel beta")},
        {"channel under format 1", replaced("statement 2", "statement 1")},
        // The same content as a format 1 statement: two byte strings for one release.
        {"live without notes in format 2", replaced("channel beta\nnotes-sha256 " + kDigest + "\n", "channel live\n")},
        {"a channel that is no name", replaced("channel beta", "channel Beta")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(release::parseStatement(c.bytes));
    }
    auto parsed = release::parseStatement(good);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, beta);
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
