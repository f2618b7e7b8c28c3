// The launcher fetching build indexes from the reference server, and refusing
// indexes that are not the one the latest-build answer promised.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "archive/build_index.hpp"
#include "server_fixture.hpp"
#include "support/zip_builder.hpp"
#include "updater/index_fetch.hpp"

namespace {

using namespace tools_test;

// Answers every GET with one fixed body, as a misconfigured origin might.
class FixedBodyServer {
public:
    // The handler runs on the server's own threads and reaches the object through this, so it
    // needs the lock to record a path.
    explicit FixedBodyServer(std::string body) : body_(std::move(body)) {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            paths_.push_back(req.path);
            res.set_content(body_, "application/json");
        });
        // Binding happens before the thread starts, so the port the system picked is known to
        // dist() as soon as the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the loop runs would be ignored, so the destructor needs it running.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The join has to follow the stop, which makes listen_after_bind return; destroying a thread
    // that is still joinable would terminate the process.
    ~FixedBodyServer() {
        server_.stop();
        thread_.join();
    }
    std::string dist() const { return "http://127.0.0.1:" + std::to_string(port_) + "/dist"; }
    // Returns a copy made under the lock, because a request may still be appending on a server
    // thread.
    std::vector<std::string> paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    std::string body_;
    httplib::Server server_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;  // guarded by mutex_
    std::thread thread_;
};

// data.pak is both added second and second by name, and the test relies on that when it reads
// entries[1] as the data file.
std::string smallGame(const TempDir& dir) {
    testing_support::ZipBuilder zip;
    zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\n", 0100755);
    zip.file("Tarvine.app/Contents/Resources/data.pak", sampleBytes(50000, 5));
    zip.write(dir / "game.zip");
    return readFile(dir / "game.zip");
}

TEST(IndexFetch, FetchesTheIndexThePublishedBuildPromises) {
    TempDir dir;
    RunningServer server(serverOptions(dir));
    const std::string game = smallGame(dir);
    // A version that must be escaped to be one path segment.
    auto published = postUpload(server.dist(), kAdminKey, multipartBody(buildForm("2.0+b7", "macos", game)));
    ASSERT_TRUE(published && published->head.status == 200);
    // The digest is read from the server's answer and not computed here, so the fetch is checked
    // against what the server itself promises.
    const std::string indexSha = nlohmann::json::parse(get(server.dist() + "/api/v1/builds/latest?platform=macos").body)
                                     ["data"]["index_sha256"];

    auto index = updater::fetchBuildIndex(server.dist(), "2.0+b7", indexSha, {});
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ(index->version, "2.0+b7");
    EXPECT_EQ(index->archiveSha256, sha256Hex(game));
    ASSERT_EQ(index->entries.size(), 2u);
    EXPECT_EQ(index->entries[1].sha256, sha256Hex(sampleBytes(50000, 5)));

    // Has the length of a SHA-256 in hex, so it is the comparison that fails; the message must
    // give the expected digest first and the received one second.
    const std::string wrong(64, '0');
    auto mismatch = updater::fetchBuildIndex(server.dist(), "2.0+b7", wrong, {});
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(),
              "build index digest mismatch: expected " + wrong + ", got " + indexSha);

    // This version was never published, so the failure must carry the HTTP status and not a digest
    // mismatch.
    auto missing = updater::fetchBuildIndex(server.dist(), "9.9", indexSha, {});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("status 404"), std::string::npos) << missing.error().message();

    std::stop_source stop;
    // Stopping before the call makes the outcome independent of how fast the server answers.
    stop.request_stop();
    auto canceled = updater::fetchBuildIndex(server.dist(), "2.0+b7", indexSha, stop.get_token());
    ASSERT_FALSE(canceled);
    EXPECT_EQ(canceled.error().message(), core::kCanceledText);
}

TEST(IndexFetch, RefusesAnIndexOfAnotherBuildOrThatDoesNotParse) {
    // Each index differs from the requested 2.0 for macos in one respect: the first in its
    // version, the second in its platform.
    archive::BuildIndex other;
    other.version = "1.0";
    other.platform = "macos";
    other.archiveSha256 = std::string(64, 'a');
    archive::BuildIndex windows = other;
    windows.version = "2.0";
    windows.platform = "windows";

    struct Case {
        std::string name;
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"another version", archive::serializeIndex(other), "build index describes 1.0 for macos, not 2.0 for macos"},
        {"another platform", archive::serializeIndex(windows), "build index describes 2.0 for windows, not 2.0 for macos"},
        {"not an index", R"({"format":7})", "build index format 7 is not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case keeps paths() limited to the requests of that case.
        FixedBodyServer origin(c.body);
        // The digest matches: what is checked is what the bytes say.
        auto index = updater::fetchBuildIndex(origin.dist(), "2.0", sha256Hex(c.body), {});
        ASSERT_FALSE(index);
        EXPECT_EQ(index.error().message(), c.error);
        // The call is given no platform, yet asks for macos. The single path also shows that a
        // refused index is not requested again.
        EXPECT_EQ(origin.paths(), std::vector<std::string>{"/dist/api/v1/builds/index/macos/2.0"});
    }
}

}  // namespace
