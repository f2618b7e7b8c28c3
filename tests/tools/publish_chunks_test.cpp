// tarvine-publish against a server that takes chunks, and against one that
// does not, as a build pipeline runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "child_process.hpp"
#include "progress_text.hpp"
#include "crypto/base64.hpp"
#include "release/statement.hpp"
#include "server_fixture.hpp"
#include "support/fake_chunk_server.hpp"
#include "support/launcher_update_server.hpp"
#include "support/zip_builder.hpp"

namespace {

using namespace tools_test;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

class PublishChunks : public ::testing::Test {
protected:
    PublishChunks() : server(kAdminKey) {}

    RunResult publish(std::vector<std::string> args) {
        std::vector<std::string> argv = {PUBLISH_EXE, "--server", server.url(), "--platform", "linux"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, {},
                          {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tarvine-test-bus",
                           std::string("TARVINE_ADMIN_KEY=") + kAdminKey, "XDG_STATE_HOME=" + (dir / "state").string(),
                           "TMPDIR=" + dir.path().string()});
    }
    std::string zip(const std::string& name, const std::string& data) {
        testing_support::ZipBuilder zip;
        zip.directory("Game/");
        zip.unixFile("Game/run.sh", "#!/bin/sh\n", 0100755);
        zip.file("Game/data.bin", data, testing_support::ZipMethod::Store);
        zip.write(dir / name);
        return (dir / name).string();
    }
    bool asked() const {
        for (const auto& r : server.requests())
            if (r.path == "/api/v1/chunks/query") return true;
        return false;
    }

    TempDir dir;
    testing_support::FakeChunkServer server;
};

TEST_F(PublishChunks, SaysWhatItSendsAndSendsOnlyTheNewChunks) {
    const auto studio = testing_support::Ed25519Key::generate();
    writeFile(dir / "release-key.pem", studio.privateKeyPem());
    std::string data = sampleBytes(1 << 20, 81);
    const auto first = publish({"--version", "1.0", "--sign-key", (dir / "release-key.pem").string(), zip("v1.zip", data)});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "published 1.0 for linux\n");
    ASSERT_EQ(server.published().size(), 1u);
    const std::size_t chunks = server.published()[0].manifest.chunks.size();
    const std::string all = publish::countText(chunks);
    EXPECT_THAT(first.err, HasSubstr(all + " of " + all + " chunks new ("));
    EXPECT_THAT(first.err, HasSubstr("to upload\nuploading 1.0 for linux: "));
    EXPECT_TRUE(server.archives().empty());
    // The statement names the manifest.
    const auto statement = release::parseStatement(*crypto::decodeBase64Trimmed(server.published()[0].statement));
    ASSERT_TRUE(statement);
    EXPECT_EQ(statement->indexSHA256, sha256Hex(server.published()[0].bytes));
    // Nothing of it is left in the temporary directory.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("tarvine-publish-")) << entry.path();

    data.replace(500'000, 100, sampleBytes(100, 82));
    const auto second = publish({"--json", "--version", "1.1", zip("v2.zip", data)});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err, "");
    std::vector<json> events;
    std::istringstream lines(second.out);
    for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["event"], "chunks");
    EXPECT_GE(events.front()["newChunks"], 1);
    EXPECT_LE(events.front()["newChunks"], 3);
    EXPECT_EQ(events.front()["chunks"], server.published().at(1).manifest.chunks.size());
    EXPECT_EQ(events.back(), (json{{"event", "complete"}, {"version", "1.1"}, {"platform", "linux"}}));
    EXPECT_LT(events.front()["packBytes"], 3 * 64 * 1024);
}

TEST_F(PublishChunks, AnOlderServerGetsTheWholeArchiveAndTheUserIsTold) {
    server.setChunkRoutes(false);
    const std::string file = zip("v1.zip", sampleBytes(300'000, 83));
    const auto result = publish({"--version", "1.0", file});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("tarvine-publish: the server does not take chunks, uploading the whole archive\n"));
    EXPECT_EQ(result.out, "published 1.0 for linux\n");
    ASSERT_EQ(server.archives().size(), 1u);
    EXPECT_TRUE(server.archives()[0].bytes == readFile(file));
    EXPECT_EQ(server.archives()[0].metadata.at("version"), "1.0");
    EXPECT_TRUE(server.packs().empty());
}

TEST_F(PublishChunks, WholeZipSendsTheArchiveWithoutAskingAndAnythingButAZipGoesWholeSilently) {
    const std::string file = zip("v1.zip", sampleBytes(300'000, 84));
    writeFile(dir / "not-a.zip", sampleBytes(300'000, 85));
    for (const auto& [args, bytes] : {std::pair{std::vector<std::string>{"--whole-zip", "--version", "1.0", file}, readFile(file)},
                                      std::pair{std::vector<std::string>{"--version", "1.1", (dir / "not-a.zip").string()},
                                                readFile(dir / "not-a.zip")}}) {
        const auto result = publish(args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_THAT(result.err, Not(HasSubstr("tarvine-publish:")));
        EXPECT_TRUE(server.archives().back().bytes == bytes);
    }
    EXPECT_FALSE(asked());
    EXPECT_TRUE(server.published().empty());
}

}  // namespace
