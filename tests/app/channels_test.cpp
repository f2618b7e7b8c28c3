// Release channels end to end in the service: the channel a launcher
// follows, a private channel's code, switching (to an older build too), the
// release check per channel, patch notes, and the admin's release moves,
// against a loopback server that keeps channels as the reference server does.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "dist_service_env.hpp"
#include "release/check_release.hpp"
#include "release/notes_digest.hpp"
#include "release/signing.hpp"
#include "release/trusted_keys.hpp"
#include "support/fake_dist_server.hpp"
#include "support/launcher_update_server.hpp"
#include "support/recording_context.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::Ed25519Key;
using testing_support::readFile;
using testing_support::RecordedEvent;
using testing_support::ZipBuilder;

class Channels : public app_test::DistServiceEnv {
protected:
    Channels() : DistServiceEnv("channels") {}
    void SetUp() override {
        DistServiceEnv::SetUp();
        writeSettings("");
    }
    void TearDown() override {
        service_.reset();
        ::unsetenv(release::kReleaseKeysVariable);
        DistServiceEnv::TearDown();
    }

    void trustStudio() { ::setenv(release::kReleaseKeysVariable, studio_.publicKeyBase64().c_str(), 1); }

    std::string archiveOf(const std::string& version) {
        ZipBuilder zip;
        zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\necho " + version + "\n", 0100755);
        zip.file("version.txt", version);
        return archiveBytes(zip, version);
    }
    // Holds `version` on the server, with `notes`; its archive is kept for signing.
    void hold(const std::string& version, const std::string& notes = {}) {
        archives_[version] = archiveOf(version);
        server_.hold(version, archives_[version], notes);
        notes_[version] = notes;
    }
    // The studio's statement for a held build on `channel`, as the server
    // would serve it: base64 statement and signature.
    std::pair<std::string, std::string> statement(const std::string& version, const std::string& channel,
                                                  std::int64_t sequence, std::optional<std::string> notes = {}) {
        const std::string& archive = archives_.at(version);
        release::Statement s{"macos", version, testing_support::sha256Hex(archive),
                             static_cast<std::int64_t>(archive.size()), "", sequence};
        s.channel = channel;
        s.notesSHA256 = release::notesDigest(notes.value_or(notes_.at(version)));
        auto signedStatement = *release::signStatement(s, studio_.privateKeyPem());
        return {signedStatement.statement, signedStatement.signature};
    }
    void pointSigned(const std::string& channel, const std::string& version, std::int64_t sequence) {
        auto [s, sig] = statement(version, channel, sequence);
        server_.point(channel, version, s, sig);
    }

    static RecordedEvent installed(const std::string& version) {
        return {"download:complete", nlohmann::json(version)};
    }
    std::string installedVersion() const { return readFile(installDir_ / "version.txt"); }
    fs::path preferencesPath() const { return settingsPath().parent_path() / "preferences.json"; }
    nlohmann::json preferences() const {
        if (!fs::exists(preferencesPath())) return nlohmann::json::object();
        return nlohmann::json::parse(readFile(preferencesPath()));
    }

    Ed25519Key studio_ = Ed25519Key::generate();
    std::map<std::string, std::string> archives_;
    std::map<std::string, std::string> notes_;
};

// Only a launcher on beta takes the beta build; live launchers keep live's,
// ask exactly as launchers before channels did, and the choice outlives a restart.
TEST_F(Channels, ABetaBuildInstallsOnlyForALauncherOnBeta) {
    hold("1.0", "The first release.");
    hold("1.1", "# Beta\n- new bridge");
    server_.defineChannel("beta");
    server_.point("live", "1.0");
    server_.point("beta", "1.1");

    auto& service = start();
    auto offer = service.CheckForUpdate();
    ASSERT_TRUE(offer) << offer.error().message();
    EXPECT_EQ(offer->LatestVersion, "1.0");
    EXPECT_EQ(nlohmann::json(*offer)["channel"], "live");
    EXPECT_EQ(nlohmann::json(*offer)["notes"], "The first release.");
    EXPECT_EQ(server_.latestRequests().back().target, "/api/v1/builds/latest?platform=macos");
    EXPECT_FALSE(server_.latestRequests().back().hasHeader("X-Channel-Code"));
    ASSERT_EQ(download(service), installed("1.0"));
    EXPECT_EQ(installedVersion(), "1.0");
    EXPECT_EQ(nlohmann::json(service.GetInstallInfo())["notes"], "The first release.");

    auto switched = service.SetChannel("beta", "");
    ASSERT_TRUE(switched) << switched.error().message();
    EXPECT_TRUE(switched->Available);
    EXPECT_EQ(switched->LatestVersion, "1.1");
    EXPECT_EQ(switched->Channel, "beta");
    EXPECT_EQ(switched->Notes, "# Beta\n- new bridge");
    EXPECT_EQ(server_.latestRequests().back().target, "/api/v1/builds/latest?platform=macos&channel=beta");
    EXPECT_EQ(preferences()["channel"], "beta");
    EXPECT_FALSE(nlohmann::json::parse(readFile(settingsPath())).contains("channel")) << "launcher.json keeps its format";

    auto& restarted = start();
    EXPECT_EQ(restarted.GetChannels()["current"], "beta");
    ASSERT_EQ(download(restarted), installed("1.1"));
    EXPECT_EQ(installedVersion(), "1.1");
    EXPECT_EQ(nlohmann::json(restarted.GetInstallInfo())["notes"], "# Beta\n- new bridge");

    // Back on live, the live build is offered again, and live is no longer written down.
    auto back = restarted.SetChannel("live", "");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->LatestVersion, "1.0");
    EXPECT_TRUE(back->Available);
    EXPECT_FALSE(preferences().contains("channel"));
}

// The channel preference shares preferences.json with the transfer limits:
// saving one never drops the other.
TEST_F(Channels, TheChannelAndTheTransferLimitsKeepEachOther) {
    hold("1.0");
    server_.defineChannel("beta");
    server_.point("beta", "1.0");
    auto& service = start();
    ASSERT_TRUE(service.SetTransferLimits({{"downloadBytesPerSecond", 5000}}));
    ASSERT_TRUE(service.SetChannel("beta", ""));
    ASSERT_TRUE(service.SetTransferLimits({{"uploadBytesPerSecond", 7000}}));
    EXPECT_EQ(preferences()["channel"], "beta");
    EXPECT_EQ(preferences()["downloadBytesPerSecond"], 5000);
    EXPECT_EQ(preferences()["uploadBytesPerSecond"], 7000);
}

// A private channel needs its code; every refusal is the server's own clear
// text, and leaves the old channel (and no code) in force.
TEST_F(Channels, APrivateChannelWithoutItsCodeIsRefusedClearlyAndKeepsTheOldSetting) {
    hold("1.0");
    hold("2.0-staff");
    server_.defineChannel("beta");
    server_.defineChannel("staff", "sesame");
    server_.point("live", "1.0");
    server_.point("staff", "2.0-staff");
    auto& service = start();

    struct Case {
        const char* channel;
        const char* code;
        const char* error;
    } cases[] = {
        {"staff", "", "this channel needs an access code"},
        {"staff", "open", "the access code is not valid for this channel"},
        {"nosuch", "", "no such channel"},
        {"Not A Name", "", "no such channel"},
        {"staff", "sesame\r\nX-Admin-Key: k", "the access code is not valid for this channel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.channel) + " / " + c.code);
        auto refused = service.SetChannel(c.channel, c.code);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), c.error);
        const auto channels = service.GetChannels();
        EXPECT_EQ(channels["current"], "live");
        EXPECT_EQ(channels["hasCode"], false);
        EXPECT_FALSE(preferences().contains("channel"));
        auto offer = service.CheckForUpdate();
        ASSERT_TRUE(offer);
        EXPECT_EQ(offer->LatestVersion, "1.0");
    }
    // The private channel is never listed.
    EXPECT_EQ(service.GetChannels()["channels"], nlohmann::json::array({"live", "beta"}));

    auto admitted = service.SetChannel("staff", "sesame");
    ASSERT_TRUE(admitted) << admitted.error().message();
    EXPECT_EQ(admitted->LatestVersion, "2.0-staff");
    EXPECT_EQ(service.GetChannels()["hasCode"], true);
    EXPECT_FALSE(readFile(settingsPath()).contains("sesame"));
    EXPECT_FALSE(readFile(preferencesPath()).contains("sesame"));

    // The next run sends the kept code with every check, and installs.
    auto& restarted = start();
    ASSERT_EQ(download(restarted), installed("2.0-staff"));
    EXPECT_EQ(server_.latestRequests().back().header("X-Channel-Code"), "sesame");
    EXPECT_EQ(restarted.GetChannels()["current"], "staff");

    // A public channel needs no code, and the old one is forgotten.
    ASSERT_TRUE(restarted.SetChannel("beta", ""));
    EXPECT_EQ(restarted.GetChannels()["hasCode"], false);
    auto& again = start();
    (void)again.CheckForUpdate();
    EXPECT_FALSE(server_.latestRequests().back().hasHeader("X-Channel-Code"));
}

TEST_F(Channels, AServerWithoutChannelsListsOnlyLive) {
    hold("1.0");
    server_.point("live", "1.0");
    server_.setChannelRoutes(false);
    auto& service = start();
    EXPECT_EQ(service.GetChannels(),
              (nlohmann::json{{"current", "live"}, {"channels", {"live"}}, {"hasCode", false}}));
}

// A signed deployment: switching channel is an update like any other, even
// to an older build, when its statement is fresh for that channel; a replay
// of an older statement is still refused on each channel.
TEST_F(Channels, SwitchingChannelInstallsAnOlderBuildSignedFreshForItAndReplaysStayRefused) {
    trustStudio();
    hold("2.0", "Two.");
    hold("1.9", "Nineteen.");
    hold("1.5", "Fifteen.");
    server_.defineChannel("stable");
    pointSigned("live", "2.0", 200);
    // Signed for stable before live's 2.0 was: lower than anything live accepted.
    pointSigned("stable", "1.5", 100);

    auto& service = start();
    ASSERT_EQ(download(service), installed("2.0"));

    auto switched = service.SetChannel("stable", "");
    ASSERT_TRUE(switched) << switched.error().message();
    EXPECT_TRUE(switched->Available) << switched->Refused;
    EXPECT_EQ(switched->LatestVersion, "1.5");
    ASSERT_EQ(download(service), installed("1.5"));
    EXPECT_EQ(installedVersion(), "1.5");

    // On stable, an older stable statement replayed is refused, across a restart.
    pointSigned("stable", "1.9", 90);
    auto& restarted = start();
    auto replayed = restarted.CheckForUpdate();
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->Refused, release::kOlderReleaseText);
    EXPECT_EQ(download(restarted), (RecordedEvent{"download:error", nlohmann::json(release::kOlderReleaseText)}));

    // Back on live: live's floor is still 200, so 1.9 signed at 150 is a replay...
    pointSigned("live", "1.9", 150);
    auto back = restarted.SetChannel("live", "");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Refused, release::kOlderReleaseText);
    // ...while a rollback signed anew is the newest release on live.
    pointSigned("live", "1.9", 300);
    auto rollback = restarted.CheckForUpdate();
    ASSERT_TRUE(rollback);
    EXPECT_TRUE(rollback->Available) << rollback->Refused;
    ASSERT_EQ(download(restarted), installed("1.9"));
    EXPECT_EQ(nlohmann::json(restarted.GetInstallInfo())["notes"], "Nineteen.");
}

// A statement the studio signed for another channel, or whose notes digest
// does not match the notes served, installs nothing.
TEST_F(Channels, AStatementForAnotherChannelOrOtherNotesIsRefused) {
    trustStudio();
    hold("3.0", "Real notes.");
    server_.defineChannel("beta");
    auto& service = start();

    struct Case {
        const char* name;
        std::string signedOn;
        std::optional<std::string> signedNotes;
        std::string refusal;
    } cases[] = {
        {"a beta statement served on live", "beta", std::nullopt, release::releasedElsewhereText("beta", "live")},
        {"notes changed around the statement", "live", "Other notes.", release::kNotSignedText},
        {"notes the statement does not cover", "live", "", release::kNotSignedText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [s, sig] = statement("3.0", c.signedOn, 400, c.signedNotes);
        server_.point("live", "3.0", s, sig);
        auto offer = service.CheckForUpdate();
        ASSERT_TRUE(offer) << offer.error().message();
        EXPECT_FALSE(offer->Available);
        EXPECT_EQ(offer->Refused, c.refusal);
        EXPECT_EQ(download(service), (RecordedEvent{"download:error", nlohmann::json(c.refusal)}));
    }
    EXPECT_TRUE(server_.downloadRequests().empty());
    EXPECT_EQ(release::releasedElsewhereText("beta", "live"), "this build was released on beta, not live");

    pointSigned("live", "3.0", 400);
    ASSERT_EQ(download(service), installed("3.0"));
}

// The admin view lists a channel's builds and moves channels, on an unsigned
// deployment, with the admin key.
TEST_F(Channels, TheAdminListsBuildsAndPromotesAndRollsBackOnAnUnsignedDeployment) {
    hold("1.0");
    hold("1.1", "Beta notes.");
    server_.defineChannel("beta");
    server_.point("live", "1.0");
    server_.point("beta", "1.1");
    server_.setAdminKey("admin-secret");
    auto& service = start();

    auto withoutKey = service.GetReleases("macos", "live");
    ASSERT_FALSE(withoutKey);
    ASSERT_TRUE(service.SetAdminKey("admin-secret"));

    auto listed = service.GetReleases("macos", "live");
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ((*listed)["signsReleases"], false);
    ASSERT_EQ((*listed)["builds"].size(), 2u);
    EXPECT_EQ((*listed)["builds"][0]["version"], "1.1");
    EXPECT_EQ((*listed)["builds"][0]["current"], false);
    EXPECT_EQ((*listed)["builds"][0]["channels"], nlohmann::json::array({"beta"}));
    EXPECT_EQ((*listed)["builds"][1]["current"], true);

    // Promote: 1.1 from beta to live.
    auto stale = service.MoveRelease("macos", "1.0", "live", "beta");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), "1.0 is not on beta");
    auto promoted = service.MoveRelease("macos", "1.1", "live", "beta");
    ASSERT_TRUE(promoted) << promoted.error().message();
    EXPECT_EQ(*promoted, (nlohmann::json{{"channel", "live"}, {"platform", "macos"}, {"version", "1.1"},
                                         {"previous", "1.0"}}));
    EXPECT_EQ(server_.pointedAt("live"), "1.1");
    auto offer = service.CheckForUpdate();
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->LatestVersion, "1.1");
    EXPECT_EQ(offer->Notes, "Beta notes.");

    // Roll back: live onto 1.0 again.
    auto rolledBack = service.MoveRelease("macos", "1.0", "live", "");
    ASSERT_TRUE(rolledBack) << rolledBack.error().message();
    EXPECT_EQ((*rolledBack)["previous"], "1.1");
    EXPECT_EQ(server_.pointedAt("live"), "1.0");
    auto unknown = service.MoveRelease("macos", "9.9", "live", "");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "no build 9.9 for macos");
}

// A signed deployment's moves need a new statement, which only the release
// key can sign: the service sends nothing and names the command instead.
TEST_F(Channels, ASignedDeploymentNamesThePublishCommandInsteadOfMoving) {
    trustStudio();
    hold("1.0");
    server_.setAdminKey("admin-secret");
    auto& service = start();
    ASSERT_TRUE(service.SetAdminKey("admin-secret"));
    auto listed = service.GetReleases("macos", "live");
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ((*listed)["signsReleases"], true);

    const std::size_t before = server_.requests().size();
    struct Case {
        const char* from;
        std::string error;
    } cases[] = {
        {"beta",
         "this deployment signs its releases: run tarvine-publish promote --platform macos --version 1.0 --from beta "
         "--to live instead"},
        {"", "this deployment signs its releases: run tarvine-publish rollback --platform macos --channel live --to 1.0 "
             "instead"},
    };
    for (const auto& c : cases) {
        auto moved = service.MoveRelease("macos", "1.0", "live", c.from);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().message(), c.error);
    }
    EXPECT_EQ(server_.requests().size(), before);
}

}  // namespace
