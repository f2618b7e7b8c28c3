// The server as its executable: command line, signals, and what a crash leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "admin_keys.hpp"
#include "child_process.hpp"
#include "server_fixture.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace tools_test;
using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The executable started on a free port; its address from its first line.
class ServerProcess {
public:
    ServerProcess(const TempDir& dir, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {DIST_SERVER_EXE, "--data", (dir / "data").string(), "--listen", "127.0.0.1:0",
                                         "--admin-keys", writeKeysFile(dir).string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        child_ = std::make_unique<ChildProcess>(argv);
        const auto line = child_->readLine();
        if (!line || !line->starts_with("listening on ")) {
            child_->wait();
            throw std::runtime_error("server did not start: " + child_->errors());
        }
        address_ = line->substr(13);
    }
    std::string dist() const { return address_ + "/dist"; }
    int port() const { return std::stoi(address_.substr(address_.rfind(':') + 1)); }
    ChildProcess& process() { return *child_; }

private:
    std::unique_ptr<ChildProcess> child_;
    std::string address_;
};

TEST(DistServerProcess, HashKeyPrintsTheLineOfTheKeysFile) {
    const struct {
        std::string input;
        std::string key;
    } cases[] = {
        {"secret\n", "secret"},
        {"secret\r\n", "secret"},   // typed on a terminal that sends CR LF
        {"secret", "secret"},
        {"  two words \n", "  two words "},  // nothing else is trimmed: the launcher sends the key as typed
    };
    for (const auto& c : cases) {
        const auto result = runProgram({DIST_SERVER_EXE, "hash-key"}, c.input);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, distserver::AdminKeys::hashLine(c.key) + "\n") << '"' << c.input << '"';
        EXPECT_EQ(result.err.find(c.key), std::string::npos);
    }
    const auto empty = runProgram({DIST_SERVER_EXE, "hash-key"}, "\n");
    EXPECT_EQ(empty.status, 2);
    EXPECT_THAT(empty.err, HasSubstr("no key"));
}

TEST(DistServerProcess, RefusesToStartOnBadOptionsOrFiles) {
    TempDir dir;
    const std::string data = (dir / "data").string();
    writeFile(dir / "bad-keys", distserver::AdminKeys::hashLine("k") + "\nmy raw key\n");
    const std::string goodKeys = writeKeysFile(dir).string();
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"--listen", "127.0.0.1:0"}, 2, "--data DIR is required"},
        {{"--data", data}, 2, "--listen HOST:PORT is required"},
        {{"--data", data, "--listen", "127.0.0.1"}, 2, "--listen expects"},
        {{"--data", data, "--listen", "127.0.0.1:70000"}, 2, "port from 0 to 65535"},
        {{"--data", data, "--listen", "127.0.0.1:0", "--bogus", "1"}, 2, "unknown option --bogus"},
        {{"--data", data, "--listen", "127.0.0.1:0", "--max-upload-size", "lots"}, 2, "--max-upload-size"},
        {{"--data", data, "--listen", "127.0.0.1:0", "--download-base", "ftp://cdn"}, 2, "--download-base"},
        {{"--data", data, "--listen", "127.0.0.1:0", "--header-timeout", "0"}, 2, "--header-timeout expects seconds"},
        {{"--data", data, "--listen", "127.0.0.1:0", "--idle-timeout", "soon"}, 2, "--idle-timeout expects seconds"},
        {{"--data", data, "--listen", "127.0.0.1:0", "--admin-keys", (dir / "bad-keys").string()}, 1, "line 2"},
        {{"--data", data, "--listen", "127.0.0.1:0", "--admin-keys", (dir / "none").string()}, 1, "cannot read admin keys file"},
        {{"--data", data, "--listen", "192.0.2.1:0", "--admin-keys", goodKeys}, 1, "cannot listen on 192.0.2.1"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {DIST_SERVER_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto result = runProgram(argv);
        EXPECT_EQ(result.status, c.status) << c.message;
        EXPECT_THAT(result.err, HasSubstr(c.message));
        EXPECT_THAT(result.err, ::testing::Not(HasSubstr("my raw key")));
    }
}

TEST(DistServerProcess, StopsCleanlyOnInterruptAndTermination) {
    for (int signalNumber : {SIGINT, SIGTERM}) {
        TempDir dir;
        ServerProcess server(dir);
        EXPECT_EQ(get(server.dist() + "/api/v1/builds/latest?platform=macos").head.status, 404);
        server.process().signal(signalNumber);
        EXPECT_EQ(server.process().wait(), 0) << strsignal(signalNumber);
    }
}

// Of two servers trickled the same header, the one given a shorter header
// time-out cuts it off while the other still takes it in.
TEST(DistServerProcess, TheHeaderTimeOutIsAnOption) {
    TempDir quickDir, standardDir;
    ServerProcess quick(quickDir, {"--header-timeout", "1"});
    ServerProcess standard(standardDir);
    testing_support::RawClient toQuick(quick.port()), toStandard(standard.port());
    const std::string start = "GET /dist/api/v1/builds/latest?platform=macos HTTP/1.1\r\n";
    ASSERT_TRUE(toQuick.send(start));
    ASSERT_TRUE(toStandard.send(start));
    const auto started = std::chrono::steady_clock::now();
    bool quickClosed = false;
    while (!quickClosed && std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
        toQuick.send("X-Slow: 1\r\n");
        toStandard.send("X-Slow: 1\r\n");
        toQuick.readUntilClosed(std::chrono::milliseconds(200), &quickClosed);
    }
    EXPECT_TRUE(quickClosed);
    bool standardClosed = false;
    EXPECT_TRUE(toStandard.send("X-Slow: 1\r\n"));
    toStandard.readUntilClosed(std::chrono::milliseconds(200), &standardClosed);
    EXPECT_FALSE(standardClosed);
}

TEST(DistServerProcess, SecondServerOnTheSameDataIsRefused) {
    TempDir dir;
    ServerProcess first(dir);
    const auto second = runProgram({DIST_SERVER_EXE, "--data", (dir / "data").string(), "--listen", "127.0.0.1:0"});
    EXPECT_EQ(second.status, 1);
    EXPECT_THAT(second.err, HasSubstr("in use by another server"));
}

TEST(DistServerProcess, NoKeyEverAppearsInTheLog) {
    TempDir dir;
    std::optional<ServerProcess> server(std::in_place, dir);
    get(server->dist() + "/api/v1/builds/manifest", {{"X-Admin-Key", "wrong-key-in-log?"}});
    postUpload(server->dist(), kAdminKey, multipartBody(buildForm("1.0", "macos", "zip")));
    server->process().signal(SIGTERM);
    ASSERT_EQ(server->process().wait(), 0);
    const std::string log = server->process().errors();
    EXPECT_THAT(log, HasSubstr("POST /dist/api/v1/builds/upload 200"));
    EXPECT_THAT(log, HasSubstr("GET /dist/api/v1/builds/manifest 401"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("wrong-key-in-log")));
    EXPECT_THAT(log, ::testing::Not(HasSubstr(kAdminKey)));
}

// A body source that sends `before` bytes, then waits until released and fails.
class StallingBody {
public:
    StallingBody(std::string body, std::size_t before) : body_(std::move(body)), before_(before) {}
    core::Result<std::size_t> operator()(std::span<char> buffer) {
        if (sent_ < before_) {
            const std::size_t n = std::min(buffer.size(), before_ - sent_);
            std::copy_n(body_.data() + sent_, n, buffer.data());
            sent_ += n;
            return n;
        }
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return release_; });
        return core::fail("stopped by the test");
    }
    void release() {
        std::lock_guard lock(mutex_);
        release_ = true;
        released_.notify_all();
    }

private:
    std::string body_;
    std::size_t before_;
    std::size_t sent_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
};

std::uintmax_t stagedBytes(const fs::path& tmp) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tmp, ec)) total += fs::file_size(entry.path(), ec);
    return total;
}

TEST(DistServerProcess, KilledDuringAnUploadKeepsThePreviousBuild) {
    TempDir dir;
    const std::string previous = sampleBytes(50000, 41);
    auto server = std::make_unique<ServerProcess>(dir);
    auto published = postUpload(server->dist(), kAdminKey, multipartBody(buildForm("1.0", "macos", previous)));
    ASSERT_TRUE(published && published->head.status == 200);

    StallingBody body(multipartBody(buildForm("2.0", "macos", sampleBytes(6 << 20, 42))), 3 << 20);
    net::Request request;
    request.method = "POST";
    request.url = server->dist() + "/api/v1/builds/upload";
    request.headers = {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}, {"X-Admin-Key", kAdminKey}};
    request.body = std::ref(body);
    std::thread uploader([&] { net::fetch(request); });

    // Wait until a good part of the upload sits in the data directory, then crash.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stagedBytes(dir / "data" / "tmp") < (2u << 20) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(stagedBytes(dir / "data" / "tmp"), 2u << 20);
    server->process().signal(SIGKILL);
    server->process().wait();
    body.release();
    uploader.join();

    server = std::make_unique<ServerProcess>(dir);
    EXPECT_EQ(stagedBytes(dir / "data" / "tmp"), 0u);
    const auto latest = json::parse(get(server->dist() + "/api/v1/builds/latest?platform=macos").body);
    EXPECT_EQ(latest["data"]["version"], "1.0");
    EXPECT_EQ(get(server->dist() + "/api/v1/builds/download/1.0/macos").body, previous);
}

}  // namespace
