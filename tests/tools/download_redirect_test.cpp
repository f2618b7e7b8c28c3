// Downloads handed to a static origin (here a private nginx on loopback), as a
// studio with many players would run it behind a CDN.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "server_fixture.hpp"
#include "support/zip_builder.hpp"
#include "updater/index_fetch.hpp"

namespace {

using namespace tools_test;
namespace fs = std::filesystem;

class NginxOrigin {
public:
    NginxOrigin(const TempDir& dir, const fs::path& root) : port_(freeLoopbackPort()) {
        const fs::path home = dir / "nginx";
        fs::create_directories(home / "temp");
        const std::string conf =
            "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            "pid " + (home / "nginx.pid").string() + ";\n"
            "error_log " + (home / "error.log").string() + ";\n"
            "events { worker_connections 64; }\n"
            "http {\n  access_log off;\n"
            "  client_body_temp_path " + (home / "temp").string() + ";\n"
            "  proxy_temp_path " + (home / "temp").string() + ";\n"
            "  fastcgi_temp_path " + (home / "temp").string() + ";\n"
            "  uwsgi_temp_path " + (home / "temp").string() + ";\n"
            "  scgi_temp_path " + (home / "temp").string() + ";\n"
            "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
            "    root " + root.string() + ";\n  }\n}\n";
        writeFile(home / "nginx.conf", conf);
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"nginx", "-p", home.string(), "-c",
                                                                           (home / "nginx.conf").string(), "-e", "stderr"});
        // Ready once it answers.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            net::Request probe;
            probe.url = url() + "/";
            if (net::fetch(probe)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("nginx did not start: " + readFile(home / "error.log"));
    }
    ~NginxOrigin() {
        process_->signal(SIGQUIT);
        process_->wait();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int port_;
    std::unique_ptr<ChildProcess> process_;
};

TEST(DownloadRedirect, TheLauncherFollowsToTheOriginAndResumesThere) {
    TempDir dir;
    // The origin serves a copy of the archives directory; here the directory itself.
    fs::create_directories(dir / "data" / "archives");
    NginxOrigin origin(dir, dir / "data" / "archives");
    auto options = serverOptions(dir);
    options.downloadBase = origin.url();
    RunningServer server(options);

    const std::string archive = sampleBytes(2 << 20, 61);
    auto published = postUpload(server.dist(), kAdminKey, multipartBody(buildForm("5.0", "macos", archive)));
    ASSERT_TRUE(published && published->head.status == 200);

    const std::string address = server.dist() + "/api/v1/builds/download/5.0/macos";
    const auto whole = get(address);
    EXPECT_EQ(whole.head.status, 200);
    EXPECT_TRUE(whole.body == archive);
    EXPECT_EQ(whole.head.effectiveUrl, origin.url() + "/" + sha256Hex(archive) + ".zip");

    // The Range header travels with the followed request.
    const auto resumed = get(address, {{"Range", "bytes=1000000-"}});
    EXPECT_EQ(resumed.head.status, 206);
    EXPECT_TRUE(resumed.body == archive.substr(1000000));
    EXPECT_EQ(*resumed.head.header("content-range"), "bytes 1000000-2097151/2097152");

    EXPECT_EQ(get(server.dist() + "/api/v1/builds/download/5.1/macos").head.status, 404);
}

TEST(DownloadRedirect, BuildIndexesAreSentToTheOriginToo) {
    TempDir dir;
    fs::create_directories(dir / "data" / "archives");
    NginxOrigin origin(dir, dir / "data" / "archives");
    auto options = serverOptions(dir);
    options.downloadBase = origin.url();
    RunningServer server(options);

    testing_support::ZipBuilder zip;
    zip.file("Tarvine.app/Contents/MacOS/Tarvine", "game");
    zip.write(dir / "game.zip");
    auto published = postUpload(server.dist(), kAdminKey, multipartBody(buildForm("5.0", "macos", readFile(dir / "game.zip"))));
    ASSERT_TRUE(published && published->head.status == 200);
    const std::string indexSha =
        nlohmann::json::parse(get(server.dist() + "/api/v1/builds/latest?platform=macos").body)["data"]["index_sha256"];

    const auto index = get(server.dist() + "/api/v1/builds/index/macos/5.0");
    EXPECT_EQ(index.head.status, 200);
    EXPECT_EQ(index.head.effectiveUrl, origin.url() + "/" + indexSha + ".index.json");
    EXPECT_EQ(sha256Hex(index.body), indexSha);
    auto fetched = updater::fetchBuildIndex(server.dist(), "5.0", indexSha, {});
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(fetched->entries.at(0).name, "Tarvine.app/Contents/MacOS/Tarvine");

    published = postUpload(server.dist(), kAdminKey, multipartBody(buildForm("6.0", "macos", sampleBytes(100, 1))));
    ASSERT_TRUE(published && published->head.status == 200);
    net::Request request;
    request.url = server.dist() + "/api/v1/builds/index/macos/6.0";
    request.followRedirects = false;
    auto unindexed = net::fetch(request);
    ASSERT_TRUE(unindexed);
    EXPECT_EQ(unindexed->head.status, 404);
}

}  // namespace
