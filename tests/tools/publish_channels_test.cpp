// tarvine-publish onto a channel with notes, and its promote and rollback
// commands, against the server executable, whose log tells every move.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "admin_keys.hpp"
#include "child_process.hpp"
#include "crypto/base64.hpp"
#include "release/signing.hpp"
#include "release/statement.hpp"
#include "server_fixture.hpp"
#include "support/launcher_update_server.hpp"
#include "support/zip_builder.hpp"

namespace {

using namespace tools_test;
using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char* kQaCode = "qa-code-never-logged";

class PublishChannels : public ::testing::Test {
protected:
    PublishChannels() {
        writeFile(dir / "channels", "beta\nqa private " + distserver::AdminKeys::hashLine(kQaCode) + "\n");
        writeFile(dir / "release-key.pem", studio.privateKeyPem());
        startServer();
    }
    ~PublishChannels() override { stopServer(); }

    void startServer() {
        server = std::make_unique<ChildProcess>(std::vector<std::string>{
            DIST_SERVER_EXE, "--data", (dir / "data").string(), "--listen", "127.0.0.1:0", "--admin-keys",
            writeKeysFile(dir).string(), "--channels", (dir / "channels").string()});
        const auto line = server->readLine();
        if (!line || !line->starts_with("listening on ")) throw std::runtime_error("server did not start");
        dist = line->substr(13) + "/dist";
    }
    // The server's log so far; it ends.
    std::string stopServer() {
        if (!server) return {};
        server->signal(SIGTERM);
        server->wait();
        log += server->errors();
        server.reset();
        return log;
    }

    RunResult run(std::vector<std::string> args) {
        std::vector<std::string> argv = {PUBLISH_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, {},
                          {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tarvine-test-bus",
                           std::string("TARVINE_ADMIN_KEY=") + kAdminKey});
    }
    // A file that is no zip, so it goes whole; `asZip` makes a zip, which goes by chunks.
    RunResult publish(const std::string& version, const std::string& channel, std::vector<std::string> more = {},
                      bool asZip = false) {
        const std::string data = sampleBytes(40000, static_cast<unsigned>(std::hash<std::string>()(version)));
        if (asZip) {
            testing_support::ZipBuilder zip;
            zip.file("Game/data.bin", data, testing_support::ZipMethod::Store);
            zip.write(dir / (version + ".zip"));
        } else {
            writeFile(dir / (version + ".zip"), data);
        }
        std::vector<std::string> args = {"--server", dist, "--platform", "macos", "--version", version,
                                         "--channel", channel, "--sign-key", (dir / "release-key.pem").string()};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back((dir / (version + ".zip")).string());
        return run(args);
    }
    json latest(const std::string& channel) {
        const auto answer = get(dist + "/api/v1/builds/latest?platform=macos&channel=" + channel,
                                {{"X-Channel-Code", kQaCode}});
        return answer.head.status == 200 ? json::parse(answer.body)["data"] : json();
    }
    release::Statement statementOf(const json& data) {
        auto parsed = release::parseStatement(*crypto::decodeBase64(data.at("statement").get<std::string>()));
        if (!parsed) throw std::runtime_error(parsed.error().message());
        return *parsed;
    }

    TempDir dir;
    testing_support::Ed25519Key studio = testing_support::Ed25519Key::generate();
    std::unique_ptr<ChildProcess> server;
    std::string dist;
    std::string log;
};

TEST_F(PublishChannels, PublishingOnAChannelWithNotesSignsBothIntoTheStatement) {
    const std::string notes = "## 1.2.0\n- new *map*\n";
    writeFile(dir / "notes.md", notes);
    const auto published = publish("1.2.0", "beta", {"--notes", (dir / "notes.md").string()});
    ASSERT_EQ(published.status, 0) << published.err;

    const json beta = latest("beta");
    EXPECT_EQ(beta["notes"], notes);
    const auto statement = statementOf(beta);
    EXPECT_EQ(statement.channel, "beta");
    EXPECT_EQ(statement.notesSHA256, sha256Hex(notes));
    EXPECT_EQ(statement.sha256, beta["sha256"]);
    EXPECT_TRUE(latest("live").is_null());

    // Notes that cannot go with a build stop the command before anything is sent.
    writeFile(dir / "long.md", std::string(8193, '-'));
    writeFile(dir / "latin1.md", "caf\xe9");
    const struct {
        std::vector<std::string> more;
        const char* reason;
    } refused[] = {
        {{"--notes", (dir / "long.md").string()}, "are longer than 8192 bytes"},
        {{"--notes", (dir / "latin1.md").string()}, "are not UTF-8 text"},
        {{"--notes", (dir / "missing.md").string()}, "cannot read the notes file"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.reason);
        const auto result = publish("1.3.0", "beta", c.more);
        EXPECT_EQ(result.status, 2);
        EXPECT_THAT(result.err, HasSubstr(c.reason));
    }
    const auto unknown = publish("1.3.0", "nightly");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_THAT(unknown.err, HasSubstr("unknown channel nightly"));
    EXPECT_EQ(latest("beta")["version"], "1.2.0");
}

TEST_F(PublishChannels, PublishingFromChunksSendsTheChannelAndNotesAndSignsBoth) {
    const std::string notes = "# 2.0\n- *chunks*\n";
    writeFile(dir / "notes.md", notes);
    const auto published = publish("2.0", "beta", {"--notes", (dir / "notes.md").string()}, true);
    ASSERT_EQ(published.status, 0) << published.err;

    const json beta = latest("beta");
    // Published from its chunks: the manifest is the build.
    ASSERT_TRUE(beta.contains("manifest_sha256")) << beta.dump();
    EXPECT_EQ(beta["sha256"], beta["manifest_sha256"]);
    EXPECT_EQ(beta["notes"], notes);
    const auto statement = statementOf(beta);
    EXPECT_EQ(statement.channel, "beta");
    EXPECT_EQ(statement.notesSHA256, sha256Hex(notes));
    EXPECT_EQ(statement.indexSHA256, beta["manifest_sha256"]);
    EXPECT_TRUE(latest("live").is_null());

    const auto unknown = publish("2.1", "nightly", {}, true);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_THAT(unknown.err, HasSubstr("unknown channel nightly"));
    EXPECT_EQ(latest("beta")["version"], "2.0");
}

TEST_F(PublishChannels, PromoteAndRollbackSignFreshStatementsAndSurviveARestart) {
    ASSERT_EQ(publish("1.0", "live").status, 0);
    writeFile(dir / "notes.txt", "faster start\n");
    ASSERT_EQ(publish("1.1", "beta", {"--notes", (dir / "notes.txt").string()}).status, 0);
    const auto liveBefore = statementOf(latest("live"));
    const auto betaStatement = statementOf(latest("beta"));

    auto move = [&](std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"--server", dist, "--platform", "macos"});
        return run(args);
    };
    const std::string key = (dir / "release-key.pem").string();
    // Only what the source channel serves can be promoted.
    const auto wrongSource = move({"promote", "--version", "1.0", "--from", "beta", "--to", "live"});
    EXPECT_EQ(wrongSource.status, 1);
    EXPECT_THAT(wrongSource.err, HasSubstr("1.0 is not on beta"));

    const auto promoted = move({"promote", "--version", "1.1", "--from", "beta", "--to", "live", "--sign-key", key});
    ASSERT_EQ(promoted.status, 0) << promoted.err;
    EXPECT_EQ(promoted.out, "channel live of macos: 1.1 (was 1.0)\n");
    const json live = latest("live");
    EXPECT_EQ(live["version"], "1.1");
    EXPECT_EQ(live["notes"], "faster start\n");
    const auto promotedStatement = statementOf(live);
    EXPECT_EQ(promotedStatement.channel, "live");
    EXPECT_EQ(promotedStatement.notesSHA256, betaStatement.notesSHA256);
    EXPECT_EQ(promotedStatement.sha256, betaStatement.sha256);
    EXPECT_EQ(promotedStatement.indexSHA256, betaStatement.indexSHA256);
    EXPECT_GT(promotedStatement.sequence, betaStatement.sequence);

    const auto rolledBack = move({"rollback", "--channel", "live", "--to", "1.0", "--sign-key", key, "--json"});
    ASSERT_EQ(rolledBack.status, 0) << rolledBack.err;
    EXPECT_EQ(json::parse(rolledBack.out),
              json({{"event", "complete"}, {"channel", "live"}, {"platform", "macos"}, {"version", "1.0"},
                    {"previous", "1.1"}}));

    stopServer();
    startServer();
    const json back = latest("live");
    EXPECT_EQ(back["version"], "1.0");
    const auto rollbackStatement = statementOf(back);
    // Newer than anything live served before, so launchers take the older build.
    EXPECT_GT(rollbackStatement.sequence, promotedStatement.sequence);
    EXPECT_GT(rollbackStatement.sequence, liveBefore.sequence);
    EXPECT_EQ(rollbackStatement.channel, "live");
    EXPECT_EQ(rollbackStatement.version, "1.0");
    EXPECT_EQ(latest("beta")["version"], "1.1");

    // An unsigned rollback to a build the server does not hold changes nothing.
    const auto missing = move({"rollback", "--channel", "live", "--to", "0.1"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("no build 0.1 is held for macos"));
    const auto usage = move({"rollback", "--channel", "Live", "--to", "1.0"});
    EXPECT_EQ(usage.status, 2);

    get(dist + "/api/v1/builds/latest?platform=macos&channel=qa", {{"X-Channel-Code", "wrong-code-in-log"}});
    const std::string text = stopServer();
    EXPECT_THAT(text, HasSubstr("channel beta of macos: 1.1 (was none)"));
    EXPECT_THAT(text, HasSubstr("channel live of macos: 1.1 (was 1.0)"));
    EXPECT_THAT(text, HasSubstr("channel live of macos: 1.0 (was 1.1)"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr(kQaCode)));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("wrong-code-in-log")));
}

}  // namespace
