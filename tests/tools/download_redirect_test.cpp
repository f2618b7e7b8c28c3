// Downloads handed to a static origin (here a private nginx on loopback), as a
// studio with many players would run it behind a CDN.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "nginx_origin.hpp"
#include "server_fixture.hpp"
#include "support/zip_builder.hpp"
#include "updater/index_fetch.hpp"

namespace {

using namespace tools_test;
namespace fs = std::filesystem;

// A distribution server that hands its downloads to a private nginx origin,
// which serves the server's archives directory itself.
class DownloadRedirect : public ::testing::Test {
protected:
    // The order of these members matters. The origin and the server are built on the directory,
    // and the server's options on the origin; in destruction the server goes first and the
    // directory last.
    TempDir dir;
    NginxOrigin origin{dir, archivesDirOf(dir)};
    RunningServer server{optionsWithOrigin(dir, origin)};
};

TEST_F(DownloadRedirect, TheLauncherFollowsToTheOriginAndResumesThere) {
    const std::string archive = sampleBytes(2 << 20, 61);
    auto published = postUpload(server.dist(), kAdminKey, multipartBody(buildForm("5.0", "macos", archive)));
    ASSERT_TRUE(published && published->head.status == 200);

    const std::string address = server.dist() + "/api/v1/builds/download/5.0/macos";
    const auto whole = get(address);
    EXPECT_EQ(whole.head.status, 200);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(whole.body == archive);
    // The address reached after redirects shows that the origin sent the bytes. The file there is
    // named after the archive's SHA-256.
    EXPECT_EQ(whole.head.effectiveUrl, origin.url() + "/" + sha256Hex(archive) + ".zip");

    // The Range header travels with the followed request.
    const auto resumed = get(address, {{"Range", "bytes=1000000-"}});
    EXPECT_EQ(resumed.head.status, 206);
    // What remains is 2097152 - 1000000 = 1097152 bytes, and the last position in Content-Range is
    // one less than the total.
    EXPECT_TRUE(resumed.body == archive.substr(1000000));
    EXPECT_EQ(*resumed.head.header("content-range"), "bytes 1000000-2097151/2097152");

    EXPECT_EQ(get(server.dist() + "/api/v1/builds/download/5.1/macos").head.status, 404);
}

TEST_F(DownloadRedirect, BuildIndexesAreSentToTheOriginToo) {
    testing_support::ZipBuilder zip;
    zip.file("Tarvine.app/Contents/MacOS/Tarvine", "game");
    zip.write(dir / "game.zip");
    auto published = postUpload(server.dist(), kAdminKey, multipartBody(buildForm("5.0", "macos", readFile(dir / "game.zip"))));
    ASSERT_TRUE(published && published->head.status == 200);
    // The origin's file name for an index is built from this hash, which the server reports along
    // with the latest build.
    const std::string indexSha =
        nlohmann::json::parse(get(server.dist() + "/api/v1/builds/latest?platform=macos").body)["data"]["index_sha256"];

    const auto index = get(server.dist() + "/api/v1/builds/index/macos/5.0");
    EXPECT_EQ(index.head.status, 200);
    EXPECT_EQ(index.head.effectiveUrl, origin.url() + "/" + indexSha + ".index.json");
    EXPECT_EQ(sha256Hex(index.body), indexSha);
    // The launcher's own fetching code has to cope with the redirect too, starting from the
    // server's address.
    auto fetched = updater::fetchBuildIndex(server.dist(), "5.0", indexSha, {});
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(fetched->entries.at(0).name, "Tarvine.app/Contents/MacOS/Tarvine");

    // A hundred sample bytes are no zip archive, so this build is published without an index.
    published = postUpload(server.dist(), kAdminKey, multipartBody(buildForm("6.0", "macos", sampleBytes(100, 1))));
    ASSERT_TRUE(published && published->head.status == 200);
    net::Request request;
    request.url = server.dist() + "/api/v1/builds/index/macos/6.0";
    // With redirects followed, a 404 could come from the origin for a file it lacks. Unfollowed,
    // it must be the server's own answer.
    request.followRedirects = false;
    auto unindexed = net::fetch(request);
    ASSERT_TRUE(unindexed);
    EXPECT_EQ(unindexed->head.status, 404);
}

}  // namespace
