// A launcher that trusts release keys installs only what the studio signed:
// the service refuses before any byte of the archive is asked for, and the
// update check offers nothing it would refuse.
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "dist_service_env.hpp"
#include "release/check_release.hpp"
#include "release/signing.hpp"
#include "release/trusted_keys.hpp"
#include "support/chunk_publisher.hpp"
#include "support/fake_dist_server.hpp"
#include "support/launcher_update_server.hpp"
#include "support/recording_context.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "updater/beneath.hpp"
#include "updater/install_record.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeDistServer;
using testing_support::Ed25519Key;
using testing_support::readFile;
using testing_support::RecordedEvent;
using testing_support::TempDir;
using testing_support::writeFile;
using testing_support::ZipBuilder;

class ReleaseSigning : public app_test::DistServiceEnv {
protected:
    ReleaseSigning() : DistServiceEnv("signing") {}
    void SetUp() override {
        DistServiceEnv::SetUp();
        writeSettings("");
        trust({studio_});
    }
    void TearDown() override {
        // The service goes first, so it is not running while its key variable and the base
        // fixture's world are taken away.
        service_.reset();
        ::unsetenv(release::kReleaseKeysVariable);
        DistServiceEnv::TearDown();
    }

    // Replaces the whole list instead of adding to it. Keys are joined by commas: one key gives
    // "A", two give "A,B".
    void trust(const std::vector<Ed25519Key>& keys) {
        std::string list;
        for (const auto& k : keys) list += (list.empty() ? "" : ",") + k.publicKeyBase64();
        ::setenv(release::kReleaseKeysVariable, list.c_str(), 1);
    }

    // The version is written into both files, so two versions differ in their bytes and therefore
    // in their digests. Mode 0100755 marks the script as a regular, executable file.
    std::string archiveOf(const std::string& version) {
        ZipBuilder zip;
        zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\necho " + version + "\n", 0100755);
        zip.file("version.txt", version);
        return archiveBytes(zip, version);
    }

    // Keeps the answer and the bytes together, so a test can alter a copy of the answer or serve
    // the very same archive again later.
    struct Offer {
        nlohmann::json data;  // the latest answer's "data"
        std::string archive;
    };
    // A build served by the fixture, with a statement for it signed by `key`
    // (none when `key` is null) at `sequence`.
    Offer offer(const std::string& version, const Ed25519Key* key, std::int64_t sequence) {
        // Digest and size are taken from the finished archive and go into both the answer and the
        // statement, so an offer agrees with itself until a test changes it. The archive becomes
        // downloadable here, but the server's latest answer stays as it was until answer() is
        // called. That lets a test prepare several builds first and choose their order afterwards.
        Offer o{{}, archiveOf(version)};
        const std::string sha = testing_support::sha256Hex(o.archive);
        o.data = {{"version", version}, {"platform", "macos"}, {"size", o.archive.size()}, {"sha256", sha},
                  {"uploaded_at", "2026-01-01T00:00:00Z"}};
        // Without a key the answer has neither of the two fields, and `sequence` goes unused.
        if (key) {
            release::Statement s{"macos", version, sha, static_cast<std::int64_t>(o.archive.size()), "", sequence};
            auto signedStatement = *release::signStatement(s, key->privateKeyPem());
            o.data["statement"] = signedStatement.statement;
            o.data["signature"] = signedStatement.signature;
        }
        server_.serveArchive(version, o.archive);
        return o;
    }
    void answer(const nlohmann::json& data) { server_.setLatestAnswer(200, nlohmann::json{{"status", "ok"}, {"data", data}}.dump()); }

    // Starts a verify and returns its one final event.
    RecordedEvent verify(app::App& service) {
        const std::vector<std::string> finals{"verify:complete", "verify:error"};
        auto ended = [&] {
            std::vector<RecordedEvent> out;
            for (auto& e : ctx_->events())
                if (e.name == finals[0] || e.name == finals[1]) out.push_back(e);
            return out;
        };
        const std::size_t before = ended().size();
        auto started = service.VerifyGame();
        EXPECT_TRUE(started) << started.error().message();
        EXPECT_TRUE(ctx_->waitFor(finals, before + 1, std::chrono::seconds(60)));
        auto all = ended();
        return all.size() > before ? all[before] : RecordedEvent{"<none>", std::nullopt};
    }
    std::int64_t installedSequence() const {
        auto root = updater::InstallRoot::open(installDir_.string(), false);
        if (!root) return -1;
        const auto record = updater::readInstallRecord(*root);
        return record ? record->releaseSequence : -1;
    }

    // GoogleTest builds a new fixture for each test, so no two tests share a key.
    Ed25519Key studio_ = Ed25519Key::generate();
};

const RecordedEvent kNotSigned{"download:error", nlohmann::json(release::kNotSignedText)};

// A compromised server keeps the studio's statement and changes what it
// describes; or offers a build with no statement, or one signed by a key the
// launcher does not trust. None is offered, none is fetched.
TEST_F(ReleaseSigning, AnAnswerTheStudioDidNotSignIsRefusedWithNothingDownloaded) {
    // The second build exists to lend its digest, statement and signature to forged answers; it is
    // never offered as itself.
    const Offer good = offer("2.0", &studio_, 100);
    const Offer other = offer("2.1", &studio_, 101);
    const auto stranger = Ed25519Key::generate();
    // Works on a copy, so each case differs from the genuine answer by its own change alone and
    // `good` stays intact for the end of the test.
    auto changed = [&](auto change) {
        nlohmann::json data = good.data;
        change(data);
        return data;
    };
    struct Case {
        const char* name;
        nlohmann::json data;
    } cases[] = {
        {"digest changed", changed([&](auto& d) { d["sha256"] = other.data["sha256"]; })},
        {"size changed", changed([](auto& d) { d["size"] = d["size"].template get<std::int64_t>() + 1; })},
        {"version changed", changed([](auto& d) { d["version"] = "2.1"; })},
        {"other build's statement", changed([&](auto& d) {
             // Statement and signature belong together and the studio did sign them, but they
             // describe 2.1 while the answer still describes 2.0. A valid signature alone is
             // therefore not enough.
             d["statement"] = other.data["statement"];
             d["signature"] = other.data["signature"];
         })},
        {"unsigned", changed([](auto& d) {
             d.erase("statement");
             d.erase("signature");
         })},
        // The same bytes: serving 2.0 again would build a new archive.
        {"signed by an untrusted key", changed([&](auto& d) {
             // The statement matches the answer in version, digest and size, so the key that
             // signed it is the one thing wrong.
             const release::Statement s{"macos", "2.0", d["sha256"].template get<std::string>(),
                                        d["size"].template get<std::int64_t>(), "", 100};
             const auto byStranger = *release::signStatement(s, stranger.privateKeyPem());
             d["statement"] = byStranger.statement;
             d["signature"] = byStranger.signature;
         })},
    };
    // One service goes through all the cases and then the genuine answer, so a refusal must not
    // stick to it.
    auto& service = start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.data);
        // A refused offer is not a failed check: the call succeeds, offers nothing and carries the
        // reason in its own field.
        auto info = service.CheckForUpdate();
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_FALSE(info->Available);
        EXPECT_EQ(info->Refused, release::kNotSignedText);
        EXPECT_EQ(download(service), kNotSigned);
    }
    // Checked after the loop, so it covers the downloads of every case: each ended in an error
    // without one request for an archive.
    EXPECT_TRUE(server_.downloadRequests().empty());
    EXPECT_FALSE(fs::exists(installDir_ / "version.txt"));

    // The genuine answer still installs, and its sequence is kept.
    answer(good.data);
    auto info = service.CheckForUpdate();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->Available);
    EXPECT_EQ(nlohmann::json(*info)["refused"], "");
    EXPECT_EQ(download(service), (RecordedEvent{"download:complete", nlohmann::json("2.0")}));
    EXPECT_EQ(readFile(installDir_ / "version.txt"), "2.0");
    EXPECT_EQ(installedSequence(), 100);
}

// An older release the studio did sign, served again after a newer one was
// installed, would bring back what the newer one fixed.
TEST_F(ReleaseSigning, AReplayedOlderSignedReleaseIsRefusedAcrossRestarts) {
    // Both statements are genuine, and 500 against 600 is what tells the older release from the
    // newer.
    const Offer older = offer("3.0", &studio_, 500);
    const Offer newer = offer("3.1", &studio_, 600);
    answer(newer.data);
    ASSERT_EQ(download(start()), (RecordedEvent{"download:complete", nlohmann::json("3.1")}));

    answer(older.data);
    // The new service has seen no earlier answer, so it can know of sequence 600 only from what
    // the installation left on disk.
    auto& restarted = start();
    auto info = restarted.CheckForUpdate();
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->Available);
    EXPECT_EQ(download(restarted), (RecordedEvent{"download:error", nlohmann::json(release::kOlderReleaseText)}));
    // The one request is the one that fetched 3.1; the replayed 3.0 was refused before its archive
    // was asked for.
    EXPECT_EQ(server_.downloadRequests().size(), 1u);
    EXPECT_EQ(readFile(installDir_ / "version.txt"), "3.1");
    EXPECT_EQ(installedSequence(), 600);
}

// Once a signed build is installed, a refused answer must still reach the
// player: the download ends in the refusal, not in a "complete" of the build
// already there, and the update check says why it offers nothing.
TEST_F(ReleaseSigning, ARefusalOverAnInstalledBuildIsToldNotSwallowed) {
    // The sequences are 300 for the installed build, 400 for the newer and 200 for the older. With
    // a build in place, a forged answer could pass for "nothing to do", which is why two of the
    // cases below carry the installed version's text.
    const Offer installed = offer("7.0", &studio_, 300);
    const Offer newer = offer("7.1", &studio_, 400);
    const Offer older = offer("6.9", &studio_, 200);
    answer(installed.data);
    auto& service = start();
    ASSERT_EQ(download(service), (RecordedEvent{"download:complete", nlohmann::json("7.0")}));
    // Installing 7.0 has already made requests, so the end of the test compares with this count
    // and not with zero.
    const std::size_t fetchedBefore = server_.downloadRequests().size();

    auto changed = [](nlohmann::json data, auto change) {
        change(data);
        return data;
    };
    // The refusal differs by case: four answers disagree with their statement, while the last is
    // genuine and merely too old.
    struct Case {
        const char* name;
        nlohmann::json data;
        const char* refusal;
    } cases[] = {
        {"the newer build's digest changed",
         changed(newer.data, [&](auto& d) { d["sha256"] = installed.data["sha256"]; }), release::kNotSignedText},
        {"the newer build's size changed",
         changed(newer.data, [](auto& d) { d["size"] = d["size"].template get<std::int64_t>() + 1; }),
         release::kNotSignedText},
        {"the installed version's text on the newer build",
         changed(newer.data, [](auto& d) { d["version"] = "7.0"; }), release::kNotSignedText},
        {"the installed build's digest under its own version",
         changed(installed.data, [&](auto& d) { d["sha256"] = newer.data["sha256"]; }), release::kNotSignedText},
        {"an older signed release replayed", older.data, release::kOlderReleaseText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.data);
        auto info = service.CheckForUpdate();
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_FALSE(info->Available);
        EXPECT_EQ(nlohmann::json(*info)["refused"], c.refusal) << "the page would say \"Up to date\"";
        // The installed build must not turn this into a "download:complete": asking for the
        // download has to repeat the reason the check gave.
        EXPECT_EQ(download(service), (RecordedEvent{"download:error", nlohmann::json(c.refusal)}));
    }
    EXPECT_EQ(server_.downloadRequests().size(), fetchedBefore);
    EXPECT_EQ(readFile(installDir_ / "version.txt"), "7.0");
    EXPECT_EQ(installedSequence(), 300);
}

// A repair fetches bytes as a download does: only when the server still
// offers exactly the installed build and the studio vouches for it.
TEST_F(ReleaseSigning, ARepairFetchesOnlyTheInstalledBuildTheStudioSigned) {
    const Offer installed = offer("8.0", &studio_, 300);
    answer(installed.data);
    auto& service = start();
    ASSERT_EQ(download(service), (RecordedEvent{"download:complete", nlohmann::json("8.0")}));

    // The same version text built again, and signed: another build all the same.
    ZipBuilder again;
    // The script differs from the one archiveOf() writes while version.txt is the same, so this
    // archive has the version 8.0 but another digest.
    again.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\necho 8.0 again\n", 0100755);
    again.file("version.txt", "8.0");
    const std::string rebuilt = archiveBytes(again, "again");
    // Sequence 350 lies above the installed 300, so this build is not refused for its age; what
    // rules it out for a repair is that its bytes are not the installed ones.
    const release::Statement s{"macos", "8.0", testing_support::sha256Hex(rebuilt),
                               static_cast<std::int64_t>(rebuilt.size()), "", 350};
    const auto rebuiltStatement = *release::signStatement(s, studio_.privateKeyPem());
    nlohmann::json rebuiltData = installed.data;
    rebuiltData["sha256"] = s.sha256;
    rebuiltData["size"] = s.size;
    rebuiltData["statement"] = rebuiltStatement.statement;
    rebuiltData["signature"] = rebuiltStatement.signature;
    // Digest and size still match the installed build, so the missing signature is the only ground
    // for refusal.
    nlohmann::json unsignedData = installed.data;
    unsignedData.erase("statement");
    unsignedData.erase("signature");
    const Offer newer = offer("8.1", &studio_, 400);

    struct Case {
        const char* name;
        nlohmann::json data;
        std::string served;  // what downloads of 8.0 give
        std::string error;
    } cases[] = {
        {"the installed build, unsigned", unsignedData, installed.archive,
         "cannot repair: this build is not signed by the studio"},
        {"another build under 8.0, signed", rebuiltData, rebuilt,
         "cannot repair: the server no longer offers the installed build 8.0"},
        {"a newer build only", newer.data, installed.archive,
         "cannot repair: the server no longer offers the installed build 8.0"},
    };
    // Gives the repair something to do. Without damage, a verify could succeed without needing the
    // server, and the cases below would prove nothing.
    writeFile(installDir_ / "version.txt", "damaged");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.data);
        // The archive served goes with the case, so a repair that wrongly went ahead would find
        // bytes to fetch and show up in the request count.
        server_.serveArchive("8.0", c.served);
        const auto before = server_.downloadRequests().size();
        EXPECT_EQ(verify(service), (RecordedEvent{"verify:error", nlohmann::json(c.error)}));
        EXPECT_EQ(server_.downloadRequests().size(), before);
        // A refused repair leaves the install as it found it: the damaged file is neither mended
        // nor removed, and the intact one is untouched.
        EXPECT_EQ(readFile(installDir_ / "version.txt"), "damaged");
        EXPECT_EQ(readFile(installDir_ / "Tarvine.app/Contents/MacOS/Tarvine"), "#!/bin/sh\necho 8.0\n");
    }

    // Offered again as it was signed, the installed build repairs.
    answer(installed.data);
    server_.serveArchive("8.0", installed.archive);
    const auto repaired = verify(service);
    ASSERT_EQ(repaired.name, "verify:complete") << repaired.arg->dump();
    // One file was damaged, so one is repaired; the script was intact and is not counted.
    EXPECT_EQ((*repaired.arg)["filesRepaired"], 1);
    EXPECT_EQ(readFile(installDir_ / "version.txt"), "8.0");
    EXPECT_EQ(installedSequence(), 300);
}

// The order of the cases matters. The refused one comes first and installs nothing, so the second
// starts without a build in place and the single request counted at the end is its own.
TEST_F(ReleaseSigning, AnUnsignedBuildIsRefusedOnlyWhenKeysAreTrusted) {
    const Offer unsigned_ = offer("4.0", nullptr, 0);
    answer(unsigned_.data);
    struct Case {
        const char* name;
        bool keys;
        RecordedEvent outcome;
    } cases[] = {
        {"keys trusted", true, kNotSigned},
        {"no keys", false, RecordedEvent{"download:complete", nlohmann::json("4.0")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.keys)
            trust({studio_});
        else
            ::unsetenv(release::kReleaseKeysVariable);
        // A new service for each case, started after the key variable has been set or removed.
        auto& service = start();
        auto info = service.CheckForUpdate();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->Available, !c.keys);
        EXPECT_EQ(download(service), c.outcome);
    }
    EXPECT_EQ(server_.downloadRequests().size(), 1u);
    EXPECT_EQ(installedSequence(), 0) << "an unsigned install records no sequence";
}

// The chunks are installed only when the statement signs the manifest (its
// index digest is the manifest's); a statement over the archive alone
// keeps the build on the archive, whatever the answer says of chunks.
TEST_F(ReleaseSigning, TheChunkPathIsTakenOnlyWhenTheStatementCoversTheManifest) {
    testing_support::ChunkPublisher publisher(server_, home_.path() / "published");
    struct Case {
        const char* name;
        bool statementSignsManifest;
    } cases[] = {{"statement over the manifest", true}, {"statement over the archive only", false}};
    std::int64_t sequence = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string version = c.statementSignsManifest ? "5.0" : "6.0";
        const std::vector<testing_support::ChunkedFile> files{
            {"Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\n", 0755}, {"version.txt", version}};
        auto chunked = publisher.publish(version, files, false);
        nlohmann::json data = nlohmann::json::parse(chunked.latestData);
        if (!c.statementSignsManifest) {
            // A zip build the server also chunked: the answer names both, the statement only the archive.
            const Offer zip = offer(version, nullptr, 0);
            data["sha256"] = zip.data["sha256"];
            data["size"] = zip.data["size"];
            data["index_sha256"] = "";
        }
        release::Statement s{"macos", version, data["sha256"].get<std::string>(), data["size"].get<std::int64_t>(),
                             data["index_sha256"].get<std::string>(), ++sequence};
        auto signedStatement = *release::signStatement(s, studio_.privateKeyPem());
        data["statement"] = signedStatement.statement;
        data["signature"] = signedStatement.signature;
        answer(data);

        const auto packsBefore = server_.fileRequests().size();
        const auto archivesBefore = server_.downloadRequests().size();
        auto& service = start();
        EXPECT_EQ(download(service), (RecordedEvent{"download:complete", nlohmann::json(version)}));
        EXPECT_EQ(readFile(installDir_ / "version.txt"), version);
        EXPECT_EQ(server_.fileRequests().size() > packsBefore, c.statementSignsManifest);
        EXPECT_EQ(server_.downloadRequests().size() > archivesBefore, !c.statementSignsManifest);
        EXPECT_EQ(installedSequence(), sequence);
    }
}

// A build taken by chunks meets the same release check as an archive: the
// statement must be for the channel followed and cover the notes served.
TEST_F(ReleaseSigning, ABuildByChunksMustBeReleasedOnTheChannelWithTheNotesServed) {
    testing_support::ChunkPublisher publisher(server_, home_.path() / "published");
    trust({studio_});
    const std::vector<testing_support::ChunkedFile> files{{"Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\n", 0755},
                                                          {"version.txt", "7.0"}};
    const auto chunked = publisher.publish("7.0", files, false);
    const std::string notes = "What changed.";
    auto answerSigned = [&](const std::string& channel, const std::string& signedNotes) {
        nlohmann::json data = nlohmann::json::parse(chunked.latestData);
        data["channel"] = "live";
        data["notes"] = notes;
        release::Statement s{"macos", "7.0", chunked.manifestSha256, static_cast<std::int64_t>(chunked.manifestBytes.size()),
                             chunked.manifestSha256, 50};
        s.channel = channel;
        if (!signedNotes.empty()) s.notesSHA256 = testing_support::sha256Hex(signedNotes);
        const auto made = *release::signStatement(s, studio_.privateKeyPem());
        data["statement"] = made.statement;
        data["signature"] = made.signature;
        answer(data);
    };
    auto& service = start();
    const struct {
        const char* name;
        std::string channel;
        std::string signedNotes;
        std::string refusal;
    } refused[] = {
        {"a beta statement on live", "beta", notes, release::releasedElsewhereText("beta", "live")},
        {"other notes", "live", "Something else.", release::kNotSignedText},
        {"no notes in the statement", "live", "", release::kNotSignedText},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        answerSigned(c.channel, c.signedNotes);
        auto info = service.CheckForUpdate();
        ASSERT_TRUE(info);
        EXPECT_FALSE(info->Available);
        EXPECT_EQ(info->Refused, c.refusal);
        EXPECT_EQ(download(service), (RecordedEvent{"download:error", nlohmann::json(c.refusal)}));
    }
    EXPECT_TRUE(server_.fileRequests().empty());

    answerSigned("live", notes);
    EXPECT_EQ(download(service), (RecordedEvent{"download:complete", nlohmann::json("7.0")}));
    EXPECT_FALSE(server_.fileRequests().empty());
    EXPECT_TRUE(server_.downloadRequests().empty());
    EXPECT_EQ(nlohmann::json(service.GetInstallInfo())["notes"], notes);
}

// During a rotation both keys are trusted, and the same running service takes a build from each in
// turn.
TEST_F(ReleaseSigning, BuildsSignedByEitherKeyOfARotationInstall) {
    const auto next = Ed25519Key::generate();
    trust({studio_, next});
    const Offer oldKeyBuild = offer("5.0", &studio_, 700);
    const Offer newKeyBuild = offer("5.1", &next, 800);
    answer(oldKeyBuild.data);
    auto& service = start();
    EXPECT_EQ(download(service), (RecordedEvent{"download:complete", nlohmann::json("5.0")}));
    answer(newKeyBuild.data);
    EXPECT_EQ(download(service), (RecordedEvent{"download:complete", nlohmann::json("5.1")}));
    EXPECT_EQ(installedSequence(), 800);

    // Once the old key is dropped, what it signed is no longer installed.
    trust({next});
    // Sequence 900 is above the installed 800, so the build is refused for its key and not for its
    // age.
    answer(offer("5.2", &studio_, 900).data);
    EXPECT_EQ(download(start()), kNotSigned);
}

// One bad entry spoils the list even though the studio's valid key stands beside it and signed the
// build on offer. Falling back to the usable keys, or to none, would hide the mistake.
TEST_F(ReleaseSigning, AMisconfiguredKeyListRefusesEverything) {
    ::setenv(release::kReleaseKeysVariable, (studio_.publicKeyBase64() + ",AAAA").c_str(), 1);
    answer(offer("6.0", &studio_, 1).data);
    auto& service = start();
    auto info = service.CheckForUpdate();
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->Available);
    const auto outcome = download(service);
    EXPECT_EQ(outcome.name, "download:error");
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // detail after the colon open.
    EXPECT_EQ(outcome.arg->get<std::string>().rfind("the release keys in TARVINE_RELEASE_PUBLIC_KEYS are unusable: ", 0), 0u);
    EXPECT_TRUE(server_.downloadRequests().empty());
}

}  // namespace
