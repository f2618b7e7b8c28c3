// Release channels on the reference server: what each channel serves, who
// may follow a private one, publishing onto one with notes, and moving a
// channel to a held build, over real loopback connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "admin_keys.hpp"
#include "build_store.hpp"
#include "channel_set.hpp"
#include "crypto/base64.hpp"
#include "release/signing.hpp"
#include "server_fixture.hpp"
#include "support/launcher_update_server.hpp"

namespace {

using namespace tools_test;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char* kQaCode = "let the testers in";

using Headers = std::vector<std::pair<std::string, std::string>>;

net::BufferedResponse send(const std::string& method, const std::string& url, Headers headers, const std::string& body) {
    net::Request request;
    request.method = method;
    request.url = url;
    request.headers = std::move(headers);
    request.body = bodyFrom(body);
    request.bodySize = static_cast<std::int64_t>(body.size());
    auto answer = net::fetch(request);
    if (!answer) throw std::runtime_error(method + " " + url + ": " + answer.error().message());
    return std::move(*answer);
}

std::string sha256Of(const std::string& bytes) { return sha256Hex(bytes); }

class Channels : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(dir / "channels", "# test groups\nbeta\n\nqa private " + distserver::AdminKeys::hashLine(kQaCode) + "\n");
        start();
    }
    void start() {
        server.reset();
        auto options = serverOptions(dir);
        options.channelsFile = dir / "channels";
        server = std::make_unique<RunningServer>(std::move(options));
    }

    // Publishes by form; `extra` parts go before the file.
    net::BufferedResponse tryPublish(const std::string& version, const std::string& archive,
                                     std::vector<FormPart> extra = {}) {
        auto parts = buildForm(version, "macos", archive);
        parts.insert(parts.end() - 1, extra.begin(), extra.end());
        auto answer = postUpload(server->dist(), kAdminKey, multipartBody(parts));
        if (!answer) throw std::runtime_error(answer.error().message());
        return *answer;
    }
    void publish(const std::string& version, const std::string& archive, std::vector<FormPart> extra = {}) {
        const auto answer = tryPublish(version, archive, std::move(extra));
        ASSERT_EQ(answer.head.status, 200) << answer.body;
    }
    net::BufferedResponse latest(const std::string& query, Headers headers = {}) {
        return get(server->dist() + "/api/v1/builds/latest?platform=macos" + query, std::move(headers));
    }
    std::string versionOn(const std::string& channel) {
        const auto answer = latest("&channel=" + channel, {{"X-Channel-Code", kQaCode}});
        return answer.head.status == 200 ? json::parse(answer.body)["data"]["version"].get<std::string>() : "<none>";
    }
    net::BufferedResponse move(const json& body, const std::string& key = kAdminKey) {
        return send("POST", server->dist() + "/api/v1/channels/move",
                    {{"X-Admin-Key", key}, {"Content-Type", "application/json"}}, body.dump());
    }
    json builds(const std::string& channel = "live") {
        const auto answer =
            get(server->dist() + "/api/v1/builds?platform=macos&channel=" + channel, {{"X-Admin-Key", kAdminKey}});
        EXPECT_EQ(answer.head.status, 200) << answer.body;
        return json::parse(answer.body)["data"];
    }
    std::string download(const std::string& version) {
        return get(server->dist() + "/api/v1/builds/download/" + version + "/macos").body;
    }
    std::vector<std::string> filesIn(const std::string& sub) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir / "data" / sub)) names.push_back(entry.path().filename().string());
        return names;
    }

    TempDir dir;
    std::unique_ptr<RunningServer> server;
};

TEST_F(Channels, ABetaBuildIsServedOnlyOnBetaWhileLiveStays) {
    publish("1.0", sampleBytes(1000, 1));
    publish("1.1", sampleBytes(1000, 2), {{"channel", "beta", std::nullopt}});

    // Without a channel the answer is live's, as older launchers ask.
    const auto live = latest("");
    ASSERT_EQ(live.head.status, 200);
    EXPECT_EQ(json::parse(live.body)["data"]["version"], "1.0");
    EXPECT_EQ(json::parse(live.body)["data"]["channel"], "live");
    const auto beta = json::parse(latest("&channel=beta").body)["data"];
    EXPECT_EQ(beta["version"], "1.1");
    EXPECT_EQ(beta["channel"], "beta");
    EXPECT_EQ(beta["sha256"], sha256Of(sampleBytes(1000, 2)));
    EXPECT_EQ(versionOn("live"), "1.0");
    // A channel with nothing on it for the platform is a missing build, as for live.
    EXPECT_EQ(versionOn("qa"), "<none>");
    EXPECT_EQ(latest("&channel=qa", {{"X-Channel-Code", kQaCode}}).head.status, 404);
}

TEST_F(Channels, APrivateChannelAnswersOnlyWithItsCodeAndUnknownOnesAreNotFound) {
    publish("2.0-rc", sampleBytes(500, 3), {{"channel", "qa", std::nullopt}});
    const struct {
        const char* what;
        std::string query;
        Headers headers;
        int status;
        std::string error;
    } cases[] = {
        {"private without a code", "&channel=qa", {}, 403, "this channel needs an access code"},
        {"private with a wrong code", "&channel=qa", {{"X-Channel-Code", "let me in"}}, 403,
         "the access code is not valid for this channel"},
        {"private with the admin key instead", "&channel=qa", {{"X-Channel-Code", kAdminKey}}, 403,
         "the access code is not valid for this channel"},
        {"unknown channel", "&channel=nightly", {}, 404, "no such channel"},
        {"malformed channel", "&channel=Beta", {}, 404, "no such channel"},
        {"empty channel", "&channel=", {}, 404, "no such channel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = latest(c.query, c.headers);
        EXPECT_EQ(answer.head.status, c.status);
        const json body = json::parse(answer.body, nullptr, false);
        EXPECT_EQ(body, json({{"status", "error"}, {"error", c.error}})) << answer.body;
    }
    const auto opened = latest("&channel=qa", {{"X-Channel-Code", kQaCode}});
    ASSERT_EQ(opened.head.status, 200) << opened.body;
    EXPECT_EQ(json::parse(opened.body)["data"]["version"], "2.0-rc");

    // Only public channels are listed, to anyone.
    const auto listed = get(server->dist() + "/api/v1/channels");
    ASSERT_EQ(listed.head.status, 200);
    EXPECT_EQ(json::parse(listed.body),
              json::parse(R"({"status":"ok","data":[{"name":"live"},{"name":"beta"}]})"));
}

TEST(ChannelDefinitions, LiveFirstThenByNameAndMistakesAreRefusedAtStart) {
    const std::string hash = distserver::AdminKeys::hashLine("code");
    auto set = distserver::ChannelSet::parse("zeta\n  beta  \r\nlive\ninternal private " + hash + "\n# note\n");
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_THAT(set->publicNames(), ElementsAre("live", "beta", "zeta"));
    EXPECT_THAT(set->names(), ElementsAre("live", "beta", "internal", "zeta"));
    EXPECT_TRUE(set->opens("internal", "code"));
    EXPECT_FALSE(set->opens("internal", "cod"));
    EXPECT_FALSE(set->opens("internal", ""));
    EXPECT_TRUE(set->opens("beta", ""));
    EXPECT_FALSE(set->opens("gamma", ""));

    const struct {
        std::string text;
        const char* reason;
    } refused[] = {
        {"live private " + hash, "line 1: the channel live is always public"},
        {"beta\nBeta", "line 2: a channel name is a lower-case letter"},
        {"qa private hunter2", "line 1: expected the access code's hash"},
        {"qa secret " + hash, "line 1: expected NAME or NAME private HASH"},
        {"beta\nbeta", "line 2: channel beta is defined twice"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        auto parsed = distserver::ChannelSet::parse(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_THAT(parsed.error().message(), HasSubstr(c.reason));
        // Whatever stood where a hash belongs may be a code pasted in: never repeated.
        EXPECT_THAT(parsed.error().message(), ::testing::Not(HasSubstr("hunter2")));
        EXPECT_THAT(parsed.error().message(), ::testing::Not(HasSubstr(hash)));
    }
    // A server whose channels file is wrong does not start.
    TempDir dir;
    writeFile(dir / "channels", "live private " + hash + "\n");
    auto options = serverOptions(dir);
    options.channelsFile = dir / "channels";
    auto server = distserver::DistServer::create(options);
    ASSERT_FALSE(server);
    EXPECT_THAT(server.error().message(), HasSubstr("always public"));
}

TEST_F(Channels, NotesTravelWithTheBuildAndASignedStatementMustCoverThemAndTheChannel) {
    const auto studio = testing_support::Ed25519Key::generate();
    const std::string archive = sampleBytes(20000, 4);
    const std::string notes = "# What's new\n- faster *loading*\n- <script>alert(1)</script> stays text\n";
    auto statementFor = [&](const std::string& channel, const std::string& notesDigest) {
        release::Statement s{"macos", "3.0", sha256Of(archive), 20000, "", 77, channel, notesDigest};
        return *release::signStatement(s, studio.privateKeyPem());
    };
    auto signedParts = [](const release::SignedStatement& s) {
        return std::vector<FormPart>{{"statement", s.statement, std::nullopt}, {"signature", s.signature, std::nullopt}};
    };
    auto with = [](std::vector<FormPart> a, const std::vector<FormPart>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<FormPart> onBeta = {{"channel", "beta", std::nullopt}, {"notes", notes, std::nullopt}};
    const struct {
        const char* what;
        std::vector<FormPart> parts;
        std::string reason;
    } refused[] = {
        {"statement for live", with(onBeta, signedParts(statementFor("live", sha256Of(notes)))),
         "the statement names channel live, the upload has beta"},
        {"statement for other notes", with(onBeta, signedParts(statementFor("beta", sha256Of("other notes")))),
         "the statement names notes-sha256 " + sha256Of("other notes") + ", the notes sent have " + sha256Of(notes)},
        {"statement without the notes", with(onBeta, signedParts(statementFor("beta", ""))),
         "the statement names notes-sha256 none, the notes sent have " + sha256Of(notes)},
        {"notes too long", {{"notes", std::string(8193, 'x'), std::nullopt}}, "the notes are longer than 8192 bytes"},
        {"notes not UTF-8", {{"notes", "caf\xe9", std::nullopt}}, "the notes are not UTF-8 text"},
        {"unknown channel", {{"channel", "nightly", std::nullopt}}, "unknown channel nightly"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const auto answer = tryPublish("3.0", archive, c.parts);
        EXPECT_EQ(answer.head.status, 400);
        EXPECT_THAT(answer.body, HasSubstr(c.reason));
        EXPECT_EQ(versionOn("beta"), "<none>");
        EXPECT_THAT(filesIn("tmp"), ::testing::IsEmpty());
    }

    const auto good = statementFor("beta", sha256Of(notes));
    publish("3.0", archive, with(onBeta, signedParts(good)));
    start();  // kept across a restart
    const json data = json::parse(latest("&channel=beta").body)["data"];
    EXPECT_EQ(data["notes"], notes);
    EXPECT_EQ(data["statement"], good.statement);
    EXPECT_EQ(data["channel"], "beta");
    // Exactly 8192 bytes of notes are taken; a build without notes answers none.
    publish("3.1", archive, {{"notes", std::string(8192, 'n'), std::nullopt}});
    EXPECT_EQ(json::parse(latest("").body)["data"]["notes"].get<std::string>().size(), 8192u);
    publish("3.2", archive);
    EXPECT_FALSE(json::parse(latest("").body)["data"].contains("notes"));
}

TEST_F(Channels, ResumableUploadsTakeTheChannelAndNotesFromTheirMetadata) {
    auto create = [&](const std::string& metadata) {
        return send("POST", server->address() + "/dist/api/v1/builds/uploads",
                    {{"Tus-Resumable", "1.0.0"}, {"X-Admin-Key", kAdminKey}, {"Upload-Length", "4"},
                     {"Upload-Metadata", "version " + crypto::encodeBase64("4.0") + ",platform " +
                                             crypto::encodeBase64("macos") + metadata}},
                    "");
    };
    const struct {
        const char* what;
        std::string metadata;
        std::string reason;
    } refused[] = {
        {"unknown channel", ",channel " + crypto::encodeBase64("nightly"), "unknown channel nightly"},
        {"long notes", ",notes " + crypto::encodeBase64(std::string(8193, 'x')), "longer than 8192 bytes"},
        {"notes not UTF-8", ",notes " + crypto::encodeBase64("\xff"), "not UTF-8"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const auto answer = create(c.metadata);
        EXPECT_EQ(answer.head.status, 400);
        EXPECT_THAT(answer.body, HasSubstr(c.reason));
    }
    const auto created = create(",channel " + crypto::encodeBase64("beta") + ",notes " + crypto::encodeBase64("fixes"));
    ASSERT_EQ(created.head.status, 201) << created.body;
    const auto patched = send("PATCH", server->address() + *created.head.header("location"),
                              {{"Tus-Resumable", "1.0.0"}, {"X-Admin-Key", kAdminKey}, {"Upload-Offset", "0"},
                               {"Content-Type", "application/offset+octet-stream"}},
                              "ABCD");
    ASSERT_EQ(patched.head.status, 204) << patched.body;
    const json beta = json::parse(latest("&channel=beta").body)["data"];
    EXPECT_EQ(beta["version"], "4.0");
    EXPECT_EQ(beta["notes"], "fixes");
    EXPECT_EQ(latest("").head.status, 404);
}

TEST_F(Channels, MovesRepointAChannelAtAHeldBuildAndSurviveARestart) {
    publish("1.0", sampleBytes(1000, 5));
    publish("1.1", sampleBytes(1000, 6), {{"channel", "beta", std::nullopt}, {"notes", "new map", std::nullopt}});

    // Promotion: only what beta serves now.
    auto refusedMove = move({{"platform", "macos"}, {"version", "1.0"}, {"channel", "live"}, {"from", "beta"}});
    EXPECT_EQ(refusedMove.head.status, 409);
    EXPECT_EQ(json::parse(refusedMove.body), json({{"status", "error"}, {"error", "1.0 is not on beta"}}));
    auto promoted = move({{"platform", "macos"}, {"version", "1.1"}, {"channel", "live"}, {"from", "beta"}});
    ASSERT_EQ(promoted.head.status, 200) << promoted.body;
    EXPECT_EQ(json::parse(promoted.body),
              json::parse(R"({"status":"ok","data":{"channel":"live","platform":"macos","version":"1.1","previous":"1.0"}})"));
    EXPECT_EQ(versionOn("live"), "1.1");
    EXPECT_EQ(json::parse(latest("").body)["data"]["notes"], "new map");
    EXPECT_EQ(versionOn("beta"), "1.1");

    // Rollback: any held build, no source needed.
    auto rolledBack = move({{"platform", "macos"}, {"version", "1.0"}, {"channel", "live"}});
    ASSERT_EQ(rolledBack.head.status, 200) << rolledBack.body;
    EXPECT_EQ(json::parse(rolledBack.body)["data"]["previous"], "1.1");
    start();
    EXPECT_EQ(versionOn("live"), "1.0");
    EXPECT_EQ(versionOn("beta"), "1.1");
    EXPECT_FALSE(fs::exists(dir / "data" / "manifest.json.tmp"));

    // A channel with nothing yet has no previous build.
    auto first = move({{"platform", "macos"}, {"version", "1.0"}, {"channel", "qa"}});
    ASSERT_EQ(first.head.status, 200) << first.body;
    EXPECT_TRUE(json::parse(first.body)["data"]["previous"].is_null());

    const struct {
        const char* what;
        json body;
        std::string key;
        int status;
        std::string error;
    } refused[] = {
        {"bad key", {{"platform", "macos"}, {"version", "1.1"}, {"channel", "live"}}, "wrong", 401, "invalid admin key"},
        {"unknown build", {{"platform", "macos"}, {"version", "9.9"}, {"channel", "live"}}, kAdminKey, 404,
         "no build 9.9 is held for macos"},
        {"build of another platform", {{"platform", "linux"}, {"version", "1.1"}, {"channel", "live"}}, kAdminKey, 404,
         "no build 1.1 is held for linux"},
        {"unknown channel", {{"platform", "macos"}, {"version", "1.1"}, {"channel", "nightly"}}, kAdminKey, 404,
         "no such channel"},
        {"unknown source", {{"platform", "macos"}, {"version", "1.1"}, {"channel", "live"}, {"from", "alpha"}}, kAdminKey,
         404, "no such channel"},
        {"no channel", {{"platform", "macos"}, {"version", "1.1"}}, kAdminKey, 400,
         "the request names a platform, a version and a channel"},
        {"not strings", {{"platform", "macos"}, {"version", 11}, {"channel", "live"}}, kAdminKey, 400,
         "every member of the request is a string"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const auto answer = move(c.body, c.key);
        EXPECT_EQ(answer.head.status, c.status);
        EXPECT_EQ(json::parse(answer.body, nullptr, false), json({{"status", "error"}, {"error", c.error}})) << answer.body;
        EXPECT_EQ(versionOn("live"), "1.0");
    }
    const auto notJson = send("POST", server->dist() + "/api/v1/channels/move", {{"X-Admin-Key", kAdminKey}}, "{");
    EXPECT_EQ(notJson.head.status, 400);
}

TEST_F(Channels, AMoveWithAStatementNeedsOneForThatBuildChannelAndNotes) {
    const auto studio = testing_support::Ed25519Key::generate();
    const std::string archive = sampleBytes(3000, 7);
    publish("5.0", archive, {{"channel", "beta", std::nullopt}, {"notes", "hello", std::nullopt}});
    auto signedFor = [&](std::string version, std::string channel, std::string notes, std::int64_t sequence) {
        release::Statement s{"macos", std::move(version), sha256Of(archive), 3000, "", sequence, std::move(channel),
                             notes.empty() ? "" : sha256Of(notes)};
        return *release::signStatement(s, studio.privateKeyPem());
    };
    auto moveWith = [&](const release::SignedStatement& s) {
        return move({{"platform", "macos"}, {"version", "5.0"}, {"channel", "live"}, {"from", "beta"},
                     {"statement", s.statement}, {"signature", s.signature}});
    };
    const struct {
        const char* what;
        release::SignedStatement statement;
        std::string reason;
    } refused[] = {
        {"for beta", signedFor("5.0", "beta", "hello", 1), "the statement names channel beta, the upload has live"},
        {"for other notes", signedFor("5.0", "live", "bye", 1), "the statement names notes-sha256 "},
        {"for another version", signedFor("5.1", "live", "hello", 1), "the statement names version 5.1"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const auto answer = moveWith(c.statement);
        EXPECT_EQ(answer.head.status, 400);
        EXPECT_THAT(json::parse(answer.body)["error"].get<std::string>(), HasSubstr(c.reason));
    }
    EXPECT_EQ(versionOn("live"), "<none>");

    const auto good = signedFor("5.0", "live", "hello", 2);
    ASSERT_EQ(moveWith(good).head.status, 200);
    start();
    // Each channel answers with its own statement.
    EXPECT_EQ(json::parse(latest("").body)["data"]["statement"], good.statement);
    EXPECT_FALSE(json::parse(latest("&channel=beta").body)["data"].contains("statement"));
}

TEST_F(Channels, TheBuildsListingShowsWhichChannelsPointWhere) {
    publish("1.0", sampleBytes(100, 8));
    publish("1.1", sampleBytes(100, 9), {{"channel", "beta", std::nullopt}, {"notes", "n", std::nullopt}});
    publish("0.9", sampleBytes(100, 10));  // published on live last
    ASSERT_EQ(move({{"platform", "macos"}, {"version", "1.1"}, {"channel", "qa"}}).head.status, 200);

    auto summary = [](const json& list) {
        std::vector<std::string> out;
        for (const json& b : list)
            out.push_back(b["version"].get<std::string>() + (b["current"].get<bool>() ? " current " : " ") +
                          b["channels"].dump());
        return out;
    };
    EXPECT_THAT(summary(builds("live")), ElementsAre(R"(0.9 current ["live"])", R"(1.1 ["beta","qa"])", "1.0 []"));
    EXPECT_THAT(summary(builds("beta")), ElementsAre(R"(0.9 ["live"])", R"(1.1 current ["beta","qa"])", "1.0 []"));
    const json newest = builds("beta")[1];
    EXPECT_EQ(newest["size"], 100);
    EXPECT_EQ(newest["sha256"], sha256Of(sampleBytes(100, 9)));
    EXPECT_EQ(newest["notes"], "n");
    EXPECT_EQ(newest["signed"], false);
    EXPECT_TRUE(newest["uploaded_at"].is_string());

    EXPECT_EQ(get(server->dist() + "/api/v1/builds?platform=macos", {{"X-Admin-Key", "wrong"}}).head.status, 401);
    EXPECT_EQ(get(server->dist() + "/api/v1/builds?platform=macos&channel=nope", {{"X-Admin-Key", kAdminKey}}).head.status,
              404);
    EXPECT_EQ(get(server->dist() + "/api/v1/builds?platform=dos", {{"X-Admin-Key", kAdminKey}}).head.status, 400);
}

// A data directory as a server before channels left it: live then serves
// the newest build of each platform, statement and all, exactly as before.
TEST_F(Channels, AManifestWithoutChannelsIsReadAsItWasServed) {
    server.reset();
    const std::string a = sampleBytes(700, 11), b = sampleBytes(800, 12), c = sampleBytes(900, 13);
    fs::create_directories(dir / "data" / "archives");
    json builds = json::array();
    auto add = [&](const std::string& version, const std::string& platform, const std::string& bytes, json extra) {
        writeFile(dir / "data" / "archives" / (sha256Of(bytes) + ".zip"), bytes);
        json entry{{"version", version}, {"platform", platform}, {"size", bytes.size()}, {"sha256", sha256Of(bytes)},
                   {"uploaded_at", "2026-03-01T10:00:00Z"}};
        entry.update(extra);
        builds.push_back(entry);
    };
    add("1.0", "macos", a, json::object());
    add("2.0", "linux", b, json::object());
    add("1.1", "macos", c, {{"statement", "c3RhdGVtZW50"}, {"signature", "c2lnbmF0dXJl"}});
    writeFile(dir / "data" / "manifest.json", json{{"builds", builds}}.dump(2));
    start();

    const json mac = json::parse(latest("").body);
    EXPECT_EQ(mac, json::parse(R"({"status":"ok","data":{"version":"1.1","platform":"macos","size":900,"sha256":")" +
                               sha256Of(c) +
                               R"(","uploaded_at":"2026-03-01T10:00:00Z","statement":"c3RhdGVtZW50",)"
                               R"("signature":"c2lnbmF0dXJl","channel":"live"}})"));
    EXPECT_EQ(json::parse(get(server->dist() + "/api/v1/builds/latest?platform=linux").body)["data"]["version"], "2.0");
    EXPECT_EQ(versionOn("beta"), "<none>");
    EXPECT_EQ(download("1.0"), a);
}

TEST_F(Channels, TheStaticTreeHoldsOneLatestFilePerPublicChannel) {
    const fs::path latestDir = dir / "data/static/dist/api/v1/builds/latest";
    auto names = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(latestDir)) found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    };
    publish("1.0", sampleBytes(100, 14));
    publish("1.1", sampleBytes(100, 15), {{"channel", "beta", std::nullopt}});
    publish("1.2", sampleBytes(100, 16), {{"channel", "qa", std::nullopt}});
    // The private channel's build is never there: a static host cannot ask for its code.
    EXPECT_THAT(names(), ElementsAre("macos.beta.json", "macos.json", "macos.live.json"));
    EXPECT_EQ(readFile(latestDir / "macos.beta.json"), latest("&channel=beta").body);
    EXPECT_EQ(readFile(latestDir / "macos.live.json"), latest("").body);
    EXPECT_EQ(readFile(latestDir / "macos.json"), latest("").body);

    // A move is written there as a publish is.
    ASSERT_EQ(move({{"platform", "macos"}, {"version", "1.1"}, {"channel", "live"}, {"from", "beta"}}).head.status, 200);
    EXPECT_EQ(json::parse(readFile(latestDir / "macos.json"))["data"]["version"], "1.1");
    EXPECT_EQ(readFile(latestDir / "macos.live.json"), latest("").body);

    // A channel made private, and files of channels that are gone, leave at the next start.
    writeFile(latestDir / "macos.gone.json", "stale");
    writeFile(latestDir / "macos.beta.extra", "not ours");
    writeFile(dir / "channels", "beta private " + distserver::AdminKeys::hashLine(kQaCode) + "\nqa\n");
    start();
    EXPECT_THAT(names(), ElementsAre("macos.beta.extra", "macos.json", "macos.live.json", "macos.qa.json"));
    EXPECT_EQ(readFile(latestDir / "macos.qa.json"), latest("&channel=qa").body);
}

}  // namespace
