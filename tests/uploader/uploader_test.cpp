/*
 * Runs whole uploads through uploader::Uploader, mostly against loopback servers, and checks both
 * sides: what arrived, and what status and progress the caller got. Each test writes its input
 * into the fixture's temporary directory and calls upload(), which builds a fresh configuration
 * and Uploader for every call. Progress reports collect in progress_ under mutex_, and progress()
 * hands out a copy. The cases go from accepted forms through refusals and errors found before
 * sending to cut, unreadable and stalled transfers.
 */
#include "uploader/uploader.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/multipart_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::MultipartServer;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

// A port on which nothing listens.
int closedPort() {
    // The zeroed address leaves sin_port at 0, so bind() picks a free port and getsockname() tells
    // which one. listen() is never called, and after close() a connection to that port finds no
    // listener.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class UploaderTest : public ::testing::Test {
protected:
    // The name may hold directories, as in "builds/x.zip"; they are made first. The unnamed stream
    // closes at the end of its statement, so the content is in the file before the path is
    // returned.
    std::string writeFile(const std::string& name, const std::string& content) {
        const fs::path path = dir_ / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // Makes one upload with a configuration of its own and returns its status. Reports of several
    // calls in one test add up in progress_, since nothing clears it.
    core::Status upload(const std::string& url, const std::string& key, const std::string& platform,
                        const std::string& path, const std::string& version, std::stop_token stop = {}) {
        config::LauncherConfig record;
        record.DistServerURL = url;
        record.AdminKey = key;
        // The lock is needed because reports may come on a thread other than the test's, as they
        // can in the stop test, where upload() runs on a worker.
        uploader::Uploader up(std::make_shared<config::SharedConfig>(record), [this](const uploader::Progress& p) {
            std::lock_guard lock(mutex_);
            progress_.push_back(p);
        });
        return up.Upload(stop, platform, path, version);
    }

    std::vector<uploader::Progress> progress() {
        std::lock_guard lock(mutex_);
        return progress_;
    }

    testing_support::TempDir dir_;
    std::mutex mutex_;
    std::vector<uploader::Progress> progress_;
};

// Compares the body as received with the whole expected form. The file ends in the first
// characters of a delimiter, and its name holds a quote and a backslash, so both framing and
// quoting are put to the test. The directory part of the path must not show in the filename.
TEST_F(UploaderTest, SendsTheExactFormInChunkedCodingWithTheKeyAsStored) {
    MultipartServer server(MultipartServer::Mode::Raw);
    const std::string content = randomBytes(70'000, 1) + "\r\n--";
    const std::string path = writeFile("builds/we\"ird\\name.zip", content);

    auto st = upload(server.url(), "K3y with spaces/+=", "macos", path, "1.2.3 beta");
    ASSERT_TRUE(st.has_value()) << st.error().message();

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/v1/builds/upload");
    EXPECT_EQ(req.header("X-Admin-Key"), "K3y with spaces/+=");
    EXPECT_TRUE(req.chunked);
    EXPECT_FALSE(req.hasContentLength);
    EXPECT_TRUE(req.complete);

    const std::string contentType = req.header("Content-Type");
    ASSERT_THAT(contentType, MatchesRegex("multipart/form-data; boundary=[0-9a-f]{60}"));
    // The boundary differs from upload to upload, so the expected form has to be built from the
    // one announced in the header.
    const std::string boundary = contentType.substr(contentType.find('=') + 1);
    const std::string expected =
        "--" + boundary + "\r\n"
        "Content-Disposition: form-data; name=\"version\"\r\n\r\n"
        "1.2.3 beta\r\n"
        "--" + boundary + "\r\n"
        "Content-Disposition: form-data; name=\"platform\"\r\n\r\n"
        "macos\r\n"
        "--" + boundary + "\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"we\\\"ird\\\\name.zip\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        content + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(req.bodyBytes, expected.size());
    EXPECT_TRUE(req.raw == expected) << "the body differs from the expected form";
}

TEST_F(UploaderTest, PartsArriveInOrderThroughAStreamingParser) {
    MultipartServer server;
    // The extra 17 bytes make the size odd, so with an even-sized buffer the last read of the file
    // falls short of a full one.
    const std::string content = randomBytes(5 * 1024 * 1024 + 17, 2);
    const std::string path = writeFile("Build.zip", content);

    auto st = upload(server.url(), "k", "windows", path, "2.0");
    ASSERT_TRUE(st.has_value()) << st.error().message();

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& parts = requests[0].parts;
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "version");
    EXPECT_EQ(parts[0].content, "2.0");
    EXPECT_EQ(parts[0].filename, "");
    EXPECT_EQ(parts[1].name, "platform");
    EXPECT_EQ(parts[1].content, "windows");
    EXPECT_EQ(parts[2].name, "file");
    EXPECT_EQ(parts[2].filename, "Build.zip");
    EXPECT_EQ(parts[2].contentType, "application/octet-stream");
    EXPECT_EQ(parts[2].size, content.size());
    EXPECT_TRUE(parts[2].content == content) << "file bytes changed on the way";

    // Reports count the file's bytes only and never run past its size.
    auto reports = progress();
    ASSERT_FALSE(reports.empty());
    std::int64_t last = 0;
    for (const auto& p : reports) {
        EXPECT_EQ(p.TotalBytes, static_cast<std::int64_t>(content.size()));
        EXPECT_GE(p.BytesUploaded, last);
        EXPECT_LE(p.BytesUploaded, p.TotalBytes);
        EXPECT_DOUBLE_EQ(p.Percent, 100.0 * p.BytesUploaded / p.TotalBytes);
        last = p.BytesUploaded;
    }
    EXPECT_GT(reports.front().BytesUploaded, 0);
}

TEST_F(UploaderTest, EmptyFileSendsAnEmptyPartAndReportsZeroPercent) {
    MultipartServer server;
    const std::string path = writeFile("empty.zip", "");
    auto st = upload(server.url(), "k", "linux", path, "0");
    ASSERT_TRUE(st.has_value()) << st.error().message();

    auto parts = server.requests().at(0).parts;
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2].size, 0u);
    auto reports = progress();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].TotalBytes, 0);
    // Zero of zero bytes has no percentage of its own; a plain floating-point division would give
    // NaN.
    EXPECT_EQ(reports[0].Percent, 0.0);
}

TEST_F(UploaderTest, TrailingSlashOfTheServerAddressIsKept) {
    MultipartServer server;
    const std::string path = writeFile("b.zip", "zip");
    ASSERT_TRUE(upload(server.url() + "/", "k", "macos", path, "1").has_value());
    // The path is appended to the address as it stands, so a final "/" followed by
    // "/api/v1/builds/upload" gives two slashes.
    EXPECT_EQ(server.requests().at(0).path, "//api/v1/builds/upload");
}

TEST_F(UploaderTest, RefusalCarriesTheServersExplanationBounded) {
    struct Case {
        int status;
        std::string body;
        std::string message;
    };
    // This body exceeds the limit by its tail, so the message must hold exactly
    // kMaxExplanationBytes of the server's text.
    const std::string longBody = std::string(uploader::kMaxExplanationBytes, 'e') + "tail that is dropped";
    const std::vector<Case> cases = {
        {413, "build too large", "upload failed with status 413: build too large"},
        {401, "", "upload failed with status 401: "},
        {500, longBody, "upload failed with status 500: " + std::string(uploader::kMaxExplanationBytes, 'e')},
    };
    const std::string path = writeFile("b.zip", randomBytes(100'000, 3));
    for (const auto& c : cases) {
        MultipartServer server;
        server.answer(c.status, c.body);
        auto st = upload(server.url(), "k", "macos", path, "1");
        ASSERT_FALSE(st.has_value()) << c.status;
        EXPECT_TRUE(st.error().message() == c.message) << c.status << ": " << st.error().message().substr(0, 80);
    }
}

TEST_F(UploaderTest, RedirectIsARefusalAndTheKeyGoesNowhereElse) {
    MultipartServer elsewhere;
    MultipartServer server;
    // A client that follows a 307 repeats the same POST, body included, at the new address; here
    // that would bring a request to the second server.
    server.answer(307, "moved", {{"Location", elsewhere.url() + "/api/v1/builds/upload"}});
    const std::string path = writeFile("b.zip", "zip");

    auto st = upload(server.url(), "secret", "macos", path, "1");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "upload failed with status 307: moved");
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(UploaderTest, RefusedBeforeAnythingIsSent) {
    MultipartServer server;
    const std::string file = writeFile("b.zip", "zip");
    const std::string missing = (dir_ / "missing.zip").string();
    struct Case {
        std::string what;
        std::string url;
        std::string key;
        std::string path;
        std::string message;  // exact, or a prefix when it ends in "*"
    };
    // Each row has a single reason to fail: its other fields are ones an upload could go ahead
    // with.
    const std::vector<Case> cases = {
        {"no key", server.url(), "", file, "admin key not set"},
        {"missing file", server.url(), "k", missing,
         "failed to open file: open " + missing + ": No such file or directory"},
        {"address that does not parse", "http://[::1", "k", file, "parse \"http://[::1/api/v1/builds/upload\": *"},
        {"key that would break the header", server.url(), "k\r\nX-Other: 1", file,
         "the admin key contains a line break and cannot be sent"},
    };
    for (const auto& c : cases) {
        auto st = upload(c.url, c.key, "macos", c.path, "1");
        ASSERT_FALSE(st.has_value()) << c.what;
        // Cuts off the star and compares the rest as a prefix, so the parser's own wording after
        // it is left open.
        if (c.message.ends_with('*'))
            EXPECT_THAT(st.error().message(), StartsWith(c.message.substr(0, c.message.size() - 1))) << c.what;
        else
            EXPECT_EQ(st.error().message(), c.message) << c.what;
        // For the row whose key holds a line break, this shows that the message does not repeat
        // the key.
        EXPECT_EQ(st.error().message().find("X-Other"), std::string::npos) << "key text in an error";
    }
    // Three of the four rows point at this server, and it must not have seen a request from any of
    // them.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploaderTest, TransportFailuresAreWrapped) {
    // The file is large enough that the client is still sending when the cut comes.
    const std::string big = writeFile("big.zip", randomBytes(16 * 1024 * 1024, 4));
    const std::string directory = (dir_ / "builds.zip").string();
    // On Linux a directory can be opened for reading, but read() on it fails with EISDIR, so the
    // error comes only once the body is being produced.
    fs::create_directories(directory);

    {
        SCOPED_TRACE("nothing listens");
        auto st = upload("http://127.0.0.1:" + std::to_string(closedPort()), "k", "macos", big, "1");
        ASSERT_FALSE(st.has_value());
        EXPECT_THAT(st.error().message(), StartsWith("upload failed: "));
    }
    {
        SCOPED_TRACE("connection cut mid-body");
        MultipartServer server;
        server.cutAfter(256 * 1024);
        auto st = upload(server.url(), "k", "macos", big, "1");
        ASSERT_FALSE(st.has_value());
        EXPECT_THAT(st.error().message(), StartsWith("upload failed: "));
        // upload() can return before the server has noted the request, so wait for it before
        // indexing requests().
        ASSERT_TRUE(server.waitForRequests(1));
        EXPECT_FALSE(server.requests()[0].complete);
    }
    {
        SCOPED_TRACE("the file fails while being read");
        MultipartServer server;
        auto st = upload(server.url(), "k", "macos", directory, "1");
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().message(), "upload failed: read " + directory + ": Is a directory");
    }
}

TEST_F(UploaderTest, StopEndsAStalledUpload) {
    MultipartServer server;
    // The limit is 256 KiB of a file of 268,435,456 bytes, so the sender must come to a halt with
    // most of the data unsent.
    server.stallAfter(256 * 1024);
    const std::string path = (dir_ / "large.zip").string();
    fs::resize_file(writeFile("large.zip", ""), 256u << 20);  // sparse: nothing on disk

    std::stop_source stop;
    core::Status result;
    std::thread worker([&] { result = upload(server.url(), "k", "macos", path, "1", stop.get_token()); });
    // The stop must not come before the transfer hangs; otherwise the test could cancel an upload
    // that has barely started instead of a stalled one.
    ASSERT_TRUE(server.waitStalled());
    stop.request_stop();
    worker.join();

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "upload failed: context canceled");
    // What was read never ran more than the socket buffers and one copy buffer ahead.
    auto reports = progress();
    ASSERT_FALSE(reports.empty());
    // 64 << 20 is 67,108,864 bytes, a quarter of the file.
    EXPECT_LT(reports.back().BytesUploaded, 64 << 20);
}

}  // namespace
