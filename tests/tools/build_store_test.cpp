// The data directory across restarts: what an abrupt end leaves is cleaned up,
// and a damaged manifest stops the server instead of serving wrong builds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server_fixture.hpp"

namespace {

using namespace tools_test;
using nlohmann::json;
namespace fs = std::filesystem;

// The size always comes from `archive`, while the digest is passed separately so that a test can
// list one that does not belong to it.
json manifestWith(const std::string& version, const std::string& archive, const std::string& sha) {
    return json{{"builds", json::array({json{{"version", version},
                                              {"platform", "macos"},
                                              {"size", archive.size()},
                                              {"sha256", sha},
                                              {"uploaded_at", "2024-05-01T10:00:00Z"}}})}};
}

TEST(BuildStore, LeftoversOfAnAbruptEndAreRemovedAtStart) {
    TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directories(data / "archives");
    fs::create_directories(data / "tmp");
    const std::string kept = sampleBytes(1000, 1);
    const std::string orphan = sampleBytes(1000, 2);
    // Archives are stored under the digest of their contents, which is how a manifest entry leads
    // to its file.
    writeFile(data / "archives" / (sha256Hex(kept) + ".zip"), kept);
    // An archive renamed into place just before a crash, never listed.
    writeFile(data / "archives" / (sha256Hex(orphan) + ".zip"), orphan);
    // A file not named like an archive must survive, unlike the unlisted archive above.
    writeFile(data / "archives" / "README", "not ours to remove");
    writeFile(data / "tmp" / "upload-Ab12Cd", "half an upload");
    // Cut off in the middle of the JSON, as a write that never finished would leave it; the
    // complete manifest.json beside it is the one that counts.
    writeFile(data / "manifest.json.tmp", "{\"builds\": [");
    writeFile(data / "manifest.json", manifestWith("1.0", kept, sha256Hex(kept)).dump());

    // The whole directory is laid out before this line, because the cleanup under test happens
    // while the server starts.
    RunningServer server(serverOptions(dir));
    EXPECT_TRUE(fs::exists(data / "archives" / (sha256Hex(kept) + ".zip")));
    EXPECT_FALSE(fs::exists(data / "archives" / (sha256Hex(orphan) + ".zip")));
    EXPECT_TRUE(fs::exists(data / "archives" / "README"));
    EXPECT_TRUE(fs::is_empty(data / "tmp"));
    EXPECT_FALSE(fs::exists(data / "manifest.json.tmp"));
    // The cleanup must not have cost the listed build anything: it is still served byte for byte.
    EXPECT_EQ(get(server.dist() + "/api/v1/builds/download/1.0/macos").body, kept);
}

TEST(BuildStore, DamagedManifestStopsTheStart) {
    const std::string archive = sampleBytes(1000, 3);
    const std::string sha = sha256Hex(archive);
    json wrongSize = manifestWith("1.0", archive, sha);
    // One less than the 1000 bytes asked for above, so the file exists but its size disagrees with
    // the manifest.
    wrongSize["builds"][0]["size"] = 999;
    json badPlatform = manifestWith("1.0", archive, sha);
    badPlatform["builds"][0]["platform"] = "ios";
    const struct {
        const char* what;
        std::string manifest;
        const char* message;
    } cases[] = {
        {"not JSON", "{\"builds\": [", "manifest.json"},
        {"no list", "{}", "expected an object with a \"builds\" list"},
        {"archive missing", manifestWith("1.0", archive, std::string(64, 'a')).dump(), "is missing or has the wrong size"},
        {"size differs", wrongSize.dump(), "is missing or has the wrong size"},
        {"digest is a path", manifestWith("1.0", archive, "../../manifest").dump(), "invalid sha256"},
        {"unknown platform", badPlatform.dump(), "unknown platform"},
    };
    // Sixty-four letters "a" are a well-formed digest, so that case gets as far as looking for the
    // archive, whereas "../../manifest" must be refused as a digest. The expected messages tell
    // the two apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory for each case keeps one damaged manifest from affecting the next.
        TempDir dir;
        fs::create_directories(dir / "data" / "archives");
        writeFile(dir / "data" / "archives" / (sha + ".zip"), archive);
        writeFile(dir / "data" / "manifest.json", c.manifest);
        // Created directly rather than through RunningServer, because the refusal is the result to
        // examine.
        auto server = distserver::DistServer::create(serverOptions(dir));
        ASSERT_FALSE(server);
        EXPECT_THAT(server.error().message(), ::testing::HasSubstr(c.message));
        // Nothing was cleaned up on the way out: the operator repairs the directory.
        EXPECT_TRUE(fs::exists(dir / "data" / "archives" / (sha + ".zip")));
    }
}

TEST(BuildStore, PublishedStateSurvivesARestart) {
    TempDir dir;
    const std::string mac = sampleBytes(3000, 4);
    const std::string linuxBuild = sampleBytes(2000, 5);
    {
        // The inner scope ends the first server before the second one opens the same directory, so
        // what the second knows can come only from disk.
        RunningServer server(serverOptions(dir));
        // The tuples hold pointers to the archives, which is why the upload below dereferences
        // `bytes`.
        for (auto [version, platform, bytes] : {std::tuple{"1.0", "macos", &mac}, std::tuple{"0.9", "linux", &linuxBuild}}) {
            auto answer = postUpload(server.dist(), kAdminKey, multipartBody(buildForm(version, platform, *bytes)));
            ASSERT_TRUE(answer && answer->head.status == 200);
        }
    }
    RunningServer server(serverOptions(dir));
    // Asking for macos must give 1.0 with its own digest, which shows that version, platform and
    // digest were stored together.
    const auto latest = json::parse(get(server.dist() + "/api/v1/builds/latest?platform=macos").body)["data"];
    EXPECT_EQ(latest["version"], "1.0");
    EXPECT_EQ(latest["sha256"], sha256Hex(mac));
    // The second build is fetched by its contents, so both the listing and the archive file have
    // to have survived.
    EXPECT_EQ(get(server.dist() + "/api/v1/builds/download/0.9/linux").body, linuxBuild);
}

}  // namespace
