// The static tree as a distribution point of its own: nginx with
// scripts/nginx/tarvine-static.conf serving the server's DATA/static, and
// the server stopped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chunks/manifest.hpp"
#include "chunks/manifest_patch.hpp"
#include "chunks/pack.hpp"
#include "net/test_authorities.hpp"
#include "nginx_origin.hpp"
#include "server_fixture.hpp"
#include "support/test_authority.hpp"
#include "support/zip_builder.hpp"
#include "tls_front.hpp"

namespace {

using namespace tools_test;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(StaticOrigin, AnswersTheLatestBuildAManifestAndPackRangesWithTheServerStopped) {
    TempDir dir;
    const testing_support::TestAuthority tls(dir / "tls");
    const testing_support::TrustedAuthority trusted(tls);

    testing_support::ZipBuilder zip;
    zip.file("Game/data.pak", sampleBytes(400 * 1024, 11));
    zip.file("Game/readme.txt", "hello\n");
    zip.write(dir / "build.zip");
    const std::string archive = readFile(dir / "build.zip");

    std::string latestAnswer, betaAnswer, indexBytes;
    json build;
    {
        writeFile(dir / "channels", "beta\nqa private " + std::string(64, 'a') + "\n");
        auto options = serverOptions(dir);
        options.channelsFile = dir / "channels";
        RunningServer server(options);
        auto published = postUpload(server.dist(), kAdminKey, multipartBody(buildForm("1.0", "macos", archive)));
        ASSERT_TRUE(published && published->head.status == 200) << (published ? published->body : published.error().message());
        for (const char* channel : {"beta", "qa"}) {
            auto parts = buildForm(std::string("1.1-") + channel, "macos", sampleBytes(2000, 12));
            parts.insert(parts.end() - 1, FormPart{"channel", channel, std::nullopt});
            auto onChannel = postUpload(server.dist(), kAdminKey, multipartBody(parts));
            ASSERT_TRUE(onChannel && onChannel->head.status == 200);
        }
        betaAnswer = get(server.dist() + "/api/v1/builds/latest?platform=macos&channel=beta").body;
        latestAnswer = get(server.dist() + "/api/v1/builds/latest?platform=macos").body;
        build = json::parse(latestAnswer)["data"];
        indexBytes = get(server.dist() + "/api/v1/builds/index/macos/1.0").body;
        // The next build, whose manifest comes as a patch from 1.0's.
        testing_support::ZipBuilder next;
        next.file("Game/data.pak", sampleBytes(400 * 1024, 11));
        next.file("Game/readme.txt", "hello again\n");
        next.write(dir / "next.zip");
        published = postUpload(server.dist(), kAdminKey, multipartBody(buildForm("1.1", "macos", readFile(dir / "next.zip"))));
        ASSERT_TRUE(published && published->head.status == 200);
        latestAnswer = get(server.dist() + "/api/v1/builds/latest?platform=macos").body;
    }
    const json newest = json::parse(latestAnswer)["data"];
    ASSERT_EQ(newest["manifest_patch_from"], build["manifest_sha256"]);
    const std::string patchName = chunks::manifestPatchName(std::string(newest["manifest_sha256"]),
                                                            std::string(build["manifest_sha256"]));
    ASSERT_TRUE(build.contains("manifest_sha256"));
    const std::string manifestName = std::string(build["manifest_sha256"]) + ".manifest";
    const std::string manifestBytes = readFile(filesDirOf(dir) / manifestName);
    const auto manifest = chunks::parseManifest(manifestBytes);
    ASSERT_TRUE(manifest) << manifest.error().message();
    const std::string pack = chunks::packFileName(manifest->packs[0].name);
    const std::string packBytes = readFile(filesDirOf(dir) / pack);
    ASSERT_GT(packBytes.size(), 5000u);

    fs::create_directories(dir / "launcher-files");
    TlsFront origin(dir, {.port = 0,
                          .distServer = "",
                          .staticTree = staticTreeOf(dir),
                          .launcherDir = dir / "launcher-files",
                          .certificate = tls.server(),
                          .site = "tarvine-static.conf"});
    const std::string dist = origin.url() + "/dist";
    const std::string immutable = "public, max-age=31536000, immutable";

    const auto latest = get(dist + "/api/v1/builds/latest?platform=macos");
    EXPECT_EQ(latest.head.status, 200);
    EXPECT_EQ(latest.body, latestAnswer);
    EXPECT_THAT(*latest.head.header("content-type"), ::testing::StartsWith("application/json"));
    EXPECT_EQ(*latest.head.header("cache-control"), "no-cache");
    EXPECT_EQ(get(dist + "/api/v1/builds/latest/macos.json").body, latestAnswer);
    EXPECT_EQ(get(dist + "/api/v1/builds/latest?platform=macos&channel=live").body, latestAnswer);
    const auto beta = get(dist + "/api/v1/builds/latest?platform=macos&channel=beta");
    EXPECT_EQ(beta.head.status, 200);
    EXPECT_EQ(beta.body, betaAnswer);
    EXPECT_EQ(json::parse(betaAnswer)["data"]["version"], "1.1-beta");
    EXPECT_EQ(get(dist + "/api/v1/builds/latest/macos.beta.json").body, betaAnswer);
    // Neither a private channel nor any text that is not a channel name reaches a file.
    for (const char* query : {"&channel=qa", "&channel=nightly", "&channel=Beta", "&channel=..%2Fmacos",
                              "&channel=beta.json", "&channel=beta%00", "&channel=../../manifest"}) {
        SCOPED_TRACE(query);
        const auto refused = get(dist + "/api/v1/builds/latest?platform=macos" + std::string(query));
        EXPECT_EQ(refused.head.status, 404);
        EXPECT_EQ(json::parse(refused.body, nullptr, false), json::parse(R"({"status":"error","error":"no such channel"})"));
    }
    EXPECT_EQ(get(dist + "/api/v1/builds/latest/macos.qa.json").head.status, 404);

    const auto m = get(dist + "/files/" + manifestName);
    EXPECT_EQ(m.head.status, 200);
    EXPECT_EQ(m.body, manifestBytes);
    EXPECT_EQ(*m.head.header("cache-control"), immutable);

    const auto patch = get(dist + "/files/" + patchName);
    EXPECT_EQ(patch.head.status, 200);
    EXPECT_EQ(patch.body, readFile(filesDirOf(dir) / patchName));
    EXPECT_EQ(*patch.head.header("cache-control"), immutable);
    EXPECT_EQ(*patch.head.header("content-type"), "application/octet-stream");

    const auto range = get(dist + "/files/" + pack, {{"Range", "bytes=1000-4999"}});
    EXPECT_EQ(range.head.status, 206);
    EXPECT_EQ(range.body, packBytes.substr(1000, 4000));
    EXPECT_EQ(*range.head.header("content-range"), "bytes 1000-4999/" + std::to_string(packBytes.size()));
    EXPECT_EQ(*range.head.header("cache-control"), immutable);

    // What launchers without chunks read.
    EXPECT_EQ(get(dist + "/api/v1/builds/download/1.0/macos").body, archive);
    EXPECT_EQ(get(dist + "/files/" + std::string(build["sha256"]) + ".zip").body, archive);
    EXPECT_EQ(get(dist + "/api/v1/builds/index/macos/1.0").body, indexBytes);

    // Only the four platforms map to a file, and nothing else of the tree or beyond it is served.
    struct Refused {
        std::string path;
        int status;
    };
    for (const Refused& r : std::vector<Refused>{
             {"/api/v1/builds/latest?platform=windows", 404},
             {"/api/v1/builds/latest", 400},
             {"/api/v1/builds/latest?platform=../../../manifest", 400},
             {"/api/v1/builds/latest?platform=macos.json", 400},
             {"/api/v1/builds/latest?platform=%2e%2e%2fmanifest", 400},
             {"/api/v1/builds/latest/", 404},
             {"/files/", 404},
             {"/files/" + std::string(64, 'a') + ".pack", 404},
             {"/files/" + pack + ".tmp", 404},
             {"/files/" + patchName + ".tmp", 404},
             {"/files/" + patchName.substr(65), 404},
             {"/../manifest.json", 404},
             {"/api/v1/builds/download/", 404},
         }) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(get(dist + r.path).head.status, r.status);
    }
    for (const auto& s : origin.served()) EXPECT_FALSE(s.proxied) << s.path;
}

}  // namespace
