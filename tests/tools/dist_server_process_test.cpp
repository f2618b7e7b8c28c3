// The server as its executable: command line, signals, what a crash leaves,
// and what its memory does with slow readers and large pieces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "admin_keys.hpp"
#include "child_process.hpp"
#include "crypto/base64.hpp"
#include "server_fixture.hpp"
#include "support/raw_client.hpp"
#include "support/zip_builder.hpp"

namespace {

using namespace tools_test;
using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The executable started on a free port; its address from its first line.
class ServerProcess {
public:
    // Port 0 lets the system pick a free port, so tests do not collide. The constructor returns
    // only after the server has announced its address, so callers can connect at once.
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
        // "listening on " is 13 characters long; the rest of the line is the address.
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
        // The expected line comes from the same hashLine that the key files in these tests are
        // written with, so the printed line can go into such a file as it is.
        EXPECT_EQ(result.out, distserver::AdminKeys::hashLine(c.key) + "\n") << '"' << c.input << '"';
        // The key must not be echoed among the messages either.
        EXPECT_EQ(result.err.find(c.key), std::string::npos);
    }
    // Once the line end is taken off nothing is left, which counts as a usage error and is not
    // hashed as an empty key.
    const auto empty = runProgram({DIST_SERVER_EXE, "hash-key"}, "\n");
    EXPECT_EQ(empty.status, 2);
    EXPECT_THAT(empty.err, HasSubstr("no key"));
}

TEST(DistServerProcess, RefusesToStartOnBadOptionsOrFiles) {
    TempDir dir;
    const std::string data = (dir / "data").string();
    writeFile(dir / "bad-keys", distserver::AdminKeys::hashLine("k") + "\nmy raw key\n");
    const std::string goodKeys = writeKeysFile(dir).string();
    // Status 2 stands for a command line that is wrong in itself, status 1 for a well-formed one
    // whose key file or address cannot be used. The last case takes its address from a block
    // reserved for documentation, which no local interface should hold, so listening on it fails.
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

// A server that cannot serve says why and exits before it announces an
// address, whether its port is taken or the HTTP library cannot start on the
// socket it already listens on (here: too few descriptors for its threads).
TEST(DistServerProcess, AServerThatCannotServeSaysWhyAndAnnouncesNoAddress) {
    TempDir busyDir, dir;
    ServerProcess busy(busyDir);
    const std::string data = (dir / "data").string();
    const std::string keys = writeKeysFile(dir).string();
    const std::string taken = "127.0.0.1:" + std::to_string(busy.port());
    const struct {
        const char* what;
        std::vector<std::string> argv;
        std::string message;
    } cases[] = {
        {"its port is taken",
         {DIST_SERVER_EXE, "--data", data, "--listen", taken, "--admin-keys", keys},
         "tarvine-dist-server: cannot listen on " + taken + "\n"},
        {"too few descriptors for its threads",
         {"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\"", DIST_SERVER_EXE, "--data", data, "--listen",
          "127.0.0.1:0", "--admin-keys", keys, "--threads", "4096"},
         "tarvine-dist-server: cannot start serving on 127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = runProgram(c.argv);
        EXPECT_EQ(result.status, 1);
        EXPECT_THAT(result.err, HasSubstr(c.message));
        EXPECT_EQ(result.out, "");
    }
}

TEST(DistServerProcess, StopsCleanlyOnInterruptAndTermination) {
    // Each signal ends its server, so each gets a new one, with a directory of its own.
    for (int signalNumber : {SIGINT, SIGTERM}) {
        TempDir dir;
        ServerProcess server(dir);
        // An answered request shows that the server is at work before the signal comes.
        EXPECT_EQ(get(server.dist() + "/api/v1/builds/latest?platform=macos").head.status, 404);
        server.process().signal(signalNumber);
        // Exit status 0 means that the server took the signal and ended by itself, rather than
        // being killed by it.
        EXPECT_EQ(server.process().wait(), 0) << strsignal(signalNumber);
    }
}

// Of two servers trickled the same header, the one given a shorter header
// time-out cuts it off while the other still takes it in.
TEST(DistServerProcess, TheHeaderTimeOutIsAnOption) {
    // Two directories, because a data directory takes only one server at a time.
    TempDir quickDir, standardDir;
    ServerProcess quick(quickDir, {"--header-timeout", "1"});
    ServerProcess standard(standardDir);
    testing_support::RawClient toQuick(quick.port()), toStandard(standard.port());
    const std::string start = "GET /dist/api/v1/builds/latest?platform=macos HTTP/1.1\r\n";
    ASSERT_TRUE(toQuick.send(start));
    ASSERT_TRUE(toStandard.send(start));
    const auto started = std::chrono::steady_clock::now();
    bool quickClosed = false;
    // Both connections get the same lines at the same pace, but only the quick one is waited on,
    // up to 200 ms a pass. The 60 seconds keep a server that ignores the option from hanging the
    // test.
    while (!quickClosed && std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
        toQuick.send("X-Slow: 1\r\n");
        toStandard.send("X-Slow: 1\r\n");
        toQuick.readUntilClosed(std::chrono::milliseconds(200), &quickClosed);
    }
    EXPECT_TRUE(quickClosed);
    bool standardClosed = false;
    EXPECT_TRUE(toStandard.send("X-Slow: 1\r\n"));
    // This connection is as old as the one just cut off and was sent the same lines, so the option
    // is what made the difference. The check relies on the default time-out being well above the
    // one second given to the other server.
    toStandard.readUntilClosed(std::chrono::milliseconds(200), &standardClosed);
    EXPECT_FALSE(standardClosed);
}

TEST(DistServerProcess, SecondServerOnTheSameDataIsRefused) {
    TempDir dir;
    ServerProcess first(dir);
    // Port 0 again, so the refusal cannot come from a port already taken; what the two servers
    // share is the data directory.
    const auto second = runProgram({DIST_SERVER_EXE, "--data", (dir / "data").string(), "--listen", "127.0.0.1:0"});
    EXPECT_EQ(second.status, 1);
    EXPECT_THAT(second.err, HasSubstr("in use by another server"));
}

TEST(DistServerProcess, NoKeyEverAppearsInTheLog) {
    TempDir dir;
    std::optional<ServerProcess> server(std::in_place, dir);
    get(server->dist() + "/api/v1/builds/manifest", {{"X-Admin-Key", "wrong-key-in-log?"}});
    // A successful upload puts the real key through the server as well, so the log is checked for
    // an accepted key and a refused one.
    postUpload(server->dist(), kAdminKey, multipartBody(buildForm("1.0", "macos", "zip")));
    server->process().signal(SIGTERM);
    // The log is read only after the server has ended. Read earlier, it could lack its last lines,
    // and the checks for absent keys would pass too easily.
    ASSERT_EQ(server->process().wait(), 0);
    const std::string log = server->process().errors();
    // These two lines prove that both requests were logged; on an empty log the checks below would
    // hold without meaning anything.
    EXPECT_THAT(log, HasSubstr("POST /dist/api/v1/builds/upload 200"));
    EXPECT_THAT(log, HasSubstr("GET /dist/api/v1/builds/manifest 401"));
    // The search leaves off the key's question mark, so a copy in which the log had escaped that
    // character would be found too.
    EXPECT_THAT(log, ::testing::Not(HasSubstr("wrong-key-in-log")));
    EXPECT_THAT(log, ::testing::Not(HasSubstr(kAdminKey)));
}

// A body source that sends `before` bytes, then waits until released and fails.
class StallingBody {
public:
    // `before` must not exceed the size of the body, as the copying below checks only against
    // `before`.
    StallingBody(std::string body, std::size_t before) : body_(std::move(body)), before_(before) {}
    // Hands out at most a buffer at a time and cuts the last piece to fit: with 100 bytes left
    // before the stall and a buffer of 4096, it gives 100. The next call then blocks. `sent_`
    // needs no lock, as only the thread doing the upload uses it.
    core::Result<std::size_t> operator()(std::span<char> buffer) {
        if (sent_ < before_) {
            const std::size_t n = std::min(buffer.size(), before_ - sent_);
            std::copy_n(body_.data() + sent_, n, buffer.data());
            sent_ += n;
            return n;
        }
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping, so a release that came first is not missed.
        released_.wait(lock, [&] { return release_; });
        // An error, not a count of zero, so that the stalled body is not taken for one that has
        // reached its end.
        return core::fail("stopped by the test");
    }
    void release() {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the change cannot slip in between the waiting thread's test of
        // the flag and its going to sleep.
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

// Adds up the sizes of the files directly in `tmp`. A directory that cannot be opened, for one
// because it does not exist yet, counts as 0, so this can be polled at any time.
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

    // The upload is of 6 MiB and stalls after 3 MiB, so it can neither finish nor fail before the
    // server is killed.
    StallingBody body(multipartBody(buildForm("2.0", "macos", sampleBytes(6 << 20, 42))), 3 << 20);
    net::Request request;
    request.method = "POST";
    request.url = server->dist() + "/api/v1/builds/upload";
    request.headers = {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}, {"X-Admin-Key", kAdminKey}};
    // Passed by reference, since a body with a mutex cannot be copied, and since release() below
    // must reach the very object the upload reads from. It therefore has to outlive the uploader
    // thread.
    request.body = std::ref(body);
    std::thread uploader([&] { net::fetch(request); });

    // Wait until a good part of the upload sits in the data directory, then crash.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waiting for 2 MiB of the 3 MiB sent leaves room for bytes still in buffers on the way to the
    // disk.
    while (stagedBytes(dir / "data" / "tmp") < (2u << 20) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(stagedBytes(dir / "data" / "tmp"), 2u << 20);
    // SIGKILL cannot be caught, so the server gets no chance to tidy up; what it has staged stays
    // behind for the next start.
    server->process().signal(SIGKILL);
    server->process().wait();
    // Released only once the server is dead. Earlier, the broken upload would reach a living
    // server, which could deal with it as an ordinary failure.
    body.release();
    uploader.join();

    // The new process starts before the old object is destroyed. That works because the old
    // process has already been waited for and no longer holds the data directory.
    server = std::make_unique<ServerProcess>(dir);
    // The constructor has seen the new server listening, so the leftovers must be gone by the time
    // it takes requests.
    EXPECT_EQ(stagedBytes(dir / "data" / "tmp"), 0u);
    const auto latest = json::parse(get(server->dist() + "/api/v1/builds/latest?platform=macos").body);
    EXPECT_EQ(latest["data"]["version"], "1.0");
    EXPECT_EQ(get(server->dist() + "/api/v1/builds/download/1.0/macos").body, previous);
}

// Kibibytes the process has ever held in memory at once (its resident peak;
// the kernel's count may lag by a few pages).
std::int64_t peakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Skips the 6 characters of the label; stoll passes over the blanks and stops at the unit,
        // so "VmHWM:   12345 kB" gives 12345.
        if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
    }
    ADD_FAILURE() << "no VmHWM for process " << pid;
    return 0;
}

// Many readers that take a build's index slowly hold no copy of it each: the
// index goes out from its file as an archive does. Copies would add the
// index's size per reader, here over 150 MiB; the file bodies' buffers add
// at most 8 MiB.
TEST(DistServerProcess, SlowReadersOfAnIndexHoldNoCopyOfItEach) {
    TempDir dir;
    {
        testing_support::ZipBuilder zip;
        for (int i = 0; i < 20000; ++i) {
            // The names come to 61 characters, which fit with their terminator. Entry 12345 lands
            // in level-123 as asset-12345.bin, so there are 200 directories of 100 files.
            char name[64];
            std::snprintf(name, sizeof name, "Tarvine.app/Contents/Resources/Data/level-%03d/asset-%05d.bin", i / 100, i);
            zip.file(name, std::to_string(i), testing_support::ZipMethod::Store);
        }
        zip.write(dir / "big.zip");
        // Published by a server in this process, so that the measured one starts with it.
        RunningServer publisher(serverOptions(dir));
        auto published = postUpload(publisher.dist(), kAdminKey,
                                    multipartBody(buildForm("1.0", "macos", readFile(dir / "big.zip"))));
        ASSERT_TRUE(published && published->head.status == 200);
    }
    std::uintmax_t indexSize = 0;
    for (const auto& entry : fs::directory_iterator(dir / "data" / "archives"))
        if (entry.path().string().ends_with(".index.json")) indexSize = entry.file_size();
    // The index must be large for the limit below to mean anything: 40 copies of more than 4 MiB
    // would take over 160 MiB.
    ASSERT_GT(indexSize, 4u << 20);

    // By now the block above has destroyed the publisher, which leaves the data directory free for
    // this process.
    ServerProcess server(dir);
    const int port = std::stoi(server.dist().substr(server.dist().rfind(':') + 1));
    const std::int64_t before = peakKiB(server.process().pid());
    std::vector<testing_support::RawClient> readers;
    for (int i = 0; i < 40; ++i) {
        readers.emplace_back(port, 4096);
        ASSERT_TRUE(readers.back().send("GET /dist/api/v1/builds/index/macos/1.0 HTTP/1.1\r\nHost: x\r\n\r\n"));
        // Its answer has begun, so whatever it holds is held now; the rest is left unread.
        const std::string head = readers.back().readUntil("\r\n\r\n", std::chrono::seconds(60));
        ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    }
    // Taken while all 40 readers are still connected with their answers unfinished.
    const std::int64_t grown = peakKiB(server.process().pid()) - before;
    std::printf("index of %ju bytes, 40 slow readers: the server's peak grew by %jd KiB\n", indexSize,
                static_cast<std::intmax_t>(grown));
    // In KiB, so 64 MiB: well above what the buffers may add and well below what copies would.
    EXPECT_LT(grown, 64 << 10);
}

// A piece sent with a checksum goes to disk as it arrives and is checked at
// its end: held in memory, this one alone would add its 80 MiB.
TEST(DistServerProcess, APieceWithAChecksumIsNeverHeldInMemory) {
    TempDir dir;
    ServerProcess server(dir);
    const std::string piece = sampleBytes(80u << 20, 43);
    const std::vector<std::pair<std::string, std::string>> tus = {{"Tus-Resumable", "1.0.0"}, {"X-Admin-Key", kAdminKey}};
    net::Request create;
    create.method = "POST";
    create.url = server.dist() + "/api/v1/builds/uploads";
    create.headers = tus;
    // One byte more than the piece, so that the piece ends nothing and publishes nothing.
    create.headers.emplace_back("Upload-Length", std::to_string(piece.size() + 1));
    create.headers.emplace_back("Upload-Metadata",
                                "version " + crypto::encodeBase64("1.0") + ",platform " + crypto::encodeBase64("macos"));
    const std::string nothing;
    create.body = bodyFrom(nothing);
    create.bodySize = 0;
    const auto created = net::fetch(create);
    ASSERT_TRUE(created && created->head.status == 201 && created->head.header("location"));
    const std::string address = server.dist().substr(0, server.dist().size() - 5);

    const std::int64_t before = peakKiB(server.process().pid());
    net::Request patch;
    patch.method = "PATCH";
    patch.url = address + *created->head.header("location");
    patch.headers = tus;
    patch.headers.emplace_back("Upload-Offset", "0");
    patch.headers.emplace_back("Content-Type", "application/offset+octet-stream");
    unsigned char digest[32];
    ::SHA256(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), digest);
    patch.headers.emplace_back("Upload-Checksum",
                               "sha256 " + crypto::encodeBase64(std::string(reinterpret_cast<char*>(digest), 32)));
    patch.body = bodyFrom(piece);
    patch.bodySize = static_cast<std::int64_t>(piece.size());
    const auto answer = net::fetch(patch);
    const std::int64_t grown = peakKiB(server.process().pid()) - before;
    std::printf("a checksummed piece of 80 MiB: the server's peak grew by %jd KiB\n", static_cast<std::intmax_t>(grown));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->head.status, 204) << answer->body;
    const std::string* offset = answer->head.header("upload-offset");
    EXPECT_EQ(offset ? *offset : "", std::to_string(piece.size()));
    EXPECT_LT(grown, 24 << 10);
}

}  // namespace
