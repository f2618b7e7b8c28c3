#include "release/check_release.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "release/notes_digest.hpp"
#include "release/signing.hpp"
#include "release/trusted_keys.hpp"
#include "release/upload_check.hpp"
#include "support/launcher_update_server.hpp"

namespace {

using testing_support::Ed25519Key;

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kOtherDigest = "1123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

release::Statement statementFor(std::string version, std::int64_t sequence) {
    return release::Statement{"macos", std::move(version), kDigest, 5000, "", sequence};
}

// The latest answer a server gives for `statement`, signed by `key`.
protocol::LatestInfo answerFor(const release::Statement& statement, const Ed25519Key& key) {
    auto signedStatement = *release::signStatement(statement, key.privateKeyPem());
    protocol::LatestInfo latest;
    latest.Version = statement.version;
    latest.Platform = statement.platform;
    latest.Size = statement.size;
    latest.SHA256 = statement.sha256;
    latest.IndexSHA256 = statement.indexSHA256;
    latest.UploadedAt = "2026-01-01T00:00:00Z";
    latest.Statement = signedStatement.statement;
    latest.Signature = signedStatement.signature;
    return latest;
}

std::string raw(const Ed25519Key& key) { return *crypto::decodeBase64(key.publicKeyBase64()); }

template <class F>
protocol::LatestInfo changed(protocol::LatestInfo latest, F change) {
    change(latest);
    return latest;
}

}  // namespace

TEST(CheckRelease, AcceptsOnlyAStatementThatNamesExactlyTheOfferedBuild) {
    const auto studio = Ed25519Key::generate();
    const auto stranger = Ed25519Key::generate();
    const std::vector<std::string> trusted = {raw(studio)};
    const auto good = answerFor(statementFor("1.2.0", 2000), studio);
    release::Statement indexed = statementFor("1.2.0", 2000);
    indexed.indexSHA256 = kOtherDigest;
    const auto withIndex = answerFor(indexed, studio);

    const std::string notSigned = release::kNotSignedText;
    struct Case {
        const char* name;
        protocol::LatestInfo latest;
        std::int64_t installed;
        std::string error;  // empty: accepted
    } cases[] = {
        {"signed, nothing installed", good, 0, ""},
        {"signed, same sequence as installed", good, 2000, ""},
        {"signed with index digest", withIndex, 0, ""},
        {"digest changed", changed(good, [&](auto& l) { l.SHA256 = kOtherDigest; }), 0, notSigned},
        {"size changed", changed(good, [](auto& l) { l.Size += 1; }), 0, notSigned},
        {"version changed", changed(good, [](auto& l) { l.Version = "1.3.0"; }), 0, notSigned},
        {"platform changed", changed(good, [](auto& l) { l.Platform = "windows"; }), 0, notSigned},
        {"index digest added", changed(good, [&](auto& l) { l.IndexSHA256 = kOtherDigest; }), 0, notSigned},
        {"index digest dropped", changed(withIndex, [](auto& l) { l.IndexSHA256.clear(); }), 0, notSigned},
        {"no statement", changed(good, [](auto& l) { l.Statement.clear(); l.Signature.clear(); }), 0, notSigned},
        {"statement without signature", changed(good, [](auto& l) { l.Signature.clear(); }), 0, notSigned},
        {"signature of another statement",
         changed(good, [&](auto& l) { l.Signature = answerFor(statementFor("1.2.0", 2001), studio).Signature; }), 0,
         notSigned},
        {"signed by an untrusted key", answerFor(statementFor("1.2.0", 2000), stranger), 0, notSigned},
        {"signature not base64", changed(good, [](auto& l) { l.Signature = "not base64!"; }), 0, notSigned},
        {"older than installed", good, 2001, release::kOlderReleaseText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sequence = release::checkRelease(c.latest, trusted, c.installed);
        if (c.error.empty()) {
            ASSERT_TRUE(sequence) << sequence.error().message();
            EXPECT_EQ(*sequence, 2000);
        } else {
            ASSERT_FALSE(sequence);
            EXPECT_EQ(sequence.error().message(), c.error);
        }
    }
    EXPECT_FALSE(release::checkRelease(good, {}, 0)) << "no trusted key vouches for anything";
}

// The statement names the channel the studio released the build on and the
// digest of its notes: a launcher takes it only on that channel, with exactly
// those notes.
TEST(CheckRelease, TheStatementMustNameTheFollowedChannelAndTheServedNotes) {
    const auto studio = Ed25519Key::generate();
    const std::vector<std::string> trusted = {raw(studio)};
    auto on = [&](std::string channel, std::string notes) {
        release::Statement s = statementFor("1.2.0", 2000);
        s.channel = std::move(channel);
        s.notesSHA256 = release::notesDigest(notes);
        auto latest = answerFor(s, studio);
        latest.Notes = notes;
        return latest;
    };
    const std::string notSigned = release::kNotSignedText;
    struct Case {
        const char* name;
        protocol::LatestInfo latest;
        std::string followed;
        std::string error;  // empty: accepted
    } cases[] = {
        {"live, no notes", on("live", ""), "live", ""},
        {"beta with notes, on beta", on("beta", "Fixed the bridge."), "beta", ""},
        {"beta build served on live", on("beta", ""), "live", "this build was released on beta, not live"},
        {"live build served on beta", on("live", ""), "beta", "this build was released on live, not beta"},
        {"notes changed", changed(on("live", "a"), [](auto& l) { l.Notes = "b"; }), "live", notSigned},
        {"notes dropped", changed(on("live", "a"), [](auto& l) { l.Notes.clear(); }), "live", notSigned},
        {"notes added", changed(on("live", ""), [](auto& l) { l.Notes = "a"; }), "live", notSigned},
        // What the answer says of its channel is not what is checked.
        {"answer claims live", changed(on("beta", ""), [](auto& l) { l.Channel = "live"; }), "live",
         "this build was released on beta, not live"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sequence = release::checkRelease(c.latest, trusted, 0, c.followed);
        if (c.error.empty()) {
            EXPECT_TRUE(sequence) << sequence.error().message();
        } else {
            ASSERT_FALSE(sequence);
            EXPECT_EQ(sequence.error().message(), c.error);
        }
    }
    EXPECT_EQ(release::notesDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(release::notesDigest(""), "");
}

// While a launcher trusts the old and the new key, builds signed by either install.
TEST(CheckRelease, EitherKeyOfARotationIsAccepted) {
    const auto oldKey = Ed25519Key::generate();
    const auto newKey = Ed25519Key::generate();
    const std::vector<std::string> both = {raw(oldKey), raw(newKey)};
    const std::vector<std::string> newOnly = {raw(newKey)};
    EXPECT_TRUE(release::checkRelease(answerFor(statementFor("1.0", 10), oldKey), both, 0));
    EXPECT_TRUE(release::checkRelease(answerFor(statementFor("1.1", 11), newKey), both, 10));
    EXPECT_FALSE(release::checkRelease(answerFor(statementFor("1.0", 12), oldKey), newOnly, 0));
}

TEST(ParsePublicKeys, TakesBlankOrCommaSeparatedKeysAndRefusesAnyBadOne) {
    const auto a = Ed25519Key::generate();
    const auto b = Ed25519Key::generate();
    const std::string ka = a.publicKeyBase64(), kb = b.publicKeyBase64();
    struct Case {
        std::string text;
        std::optional<std::vector<std::string>> keys;
    } cases[] = {
        {"", std::vector<std::string>{}},
        {"  ", std::vector<std::string>{}},
        {ka, std::vector<std::string>{raw(a)}},
        {ka + "," + kb, std::vector<std::string>{raw(a), raw(b)}},
        {" " + ka + " ,\n" + kb + ", ", std::vector<std::string>{raw(a), raw(b)}},
        {ka + " AAAA", std::nullopt},
        {ka + " not-a-key", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto keys = release::parsePublicKeys(c.text);
        ASSERT_EQ(keys.has_value(), c.keys.has_value());
        if (keys) {
            EXPECT_EQ(*keys, *c.keys);
        }
    }
}

TEST(TrustedReleaseKeys, TheEnvironmentAddsToTheBuiltInKeys) {
    const auto key = Ed25519Key::generate();
    const std::string builtIn = release::builtInReleaseKeys();
    const auto builtInKeys = *release::parsePublicKeys(builtIn);

    ::setenv(release::kReleaseKeysVariable, key.publicKeyBase64().c_str(), 1);
    auto withEnv = release::trustedReleaseKeys();
    ::setenv(release::kReleaseKeysVariable, "AAAA", 1);
    auto broken = release::trustedReleaseKeys();
    ::unsetenv(release::kReleaseKeysVariable);
    auto without = release::trustedReleaseKeys();

    ASSERT_TRUE(withEnv);
    auto expected = builtInKeys;
    expected.push_back(raw(key));
    EXPECT_EQ(*withEnv, expected);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message().rfind("the release keys in TARVINE_RELEASE_PUBLIC_KEYS are unusable: ", 0), 0u);
    ASSERT_TRUE(without);
    EXPECT_EQ(*without, builtInKeys);
}

TEST(UploadStatementProblem, NamesWhatDoesNotMatchTheUpload) {
    const auto key = Ed25519Key::generate();
    const release::Statement uploaded = statementFor("2.0", 77);
    auto signedFor = [&](release::Statement s) { return *release::signStatement(s, key.privateKeyPem()); };
    const auto good = signedFor(uploaded);
    auto with = [&](auto change) {
        release::Statement s = uploaded;
        change(s);
        return signedFor(s);
    };
    struct Case {
        const char* name;
        release::SignedStatement sent;
        std::optional<std::string> problem;
    } cases[] = {
        {"matches", good, std::nullopt},
        {"other version", with([](auto& s) { s.version = "1.9"; }), "the statement names version 1.9, the upload has 2.0"},
        {"other platform", with([](auto& s) { s.platform = "linux"; }),
         "the statement names platform linux, the upload has macos"},
        {"other size", with([](auto& s) { s.size = 4999; }), "the statement names size 4999, the upload has 5000"},
        {"other digest", with([](auto& s) { s.sha256 = kOtherDigest; }),
         "the statement names sha256 " + kOtherDigest + ", the upload has " + kDigest},
        {"other channel", with([](auto& s) { s.channel = "beta"; }), "the statement names channel beta, the upload has live"},
        {"notes the upload lacks", with([](auto& s) { s.notesSHA256 = kOtherDigest; }),
         "the statement names notes-sha256 " + kOtherDigest + ", the notes sent have none"},
        {"statement not base64", {"%%%", good.signature}, "the statement is not base64"},
        {"short signature", {good.statement, "AAAA"},
         "the signature is not the base64 text of a 64-byte Ed25519 signature"},
        {"not a statement", {crypto::encodeBase64("hello\n"), good.signature},
         "the statement is malformed: not a statement of this kind: it must begin with \"tarvine-release-statement 1\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(release::uploadStatementProblem(c.sent.statement, c.sent.signature, uploaded), c.problem);
    }
}
