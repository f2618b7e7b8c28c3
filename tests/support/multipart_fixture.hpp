// A loopback HTTP server for upload tests. It reads each request body as it
// streams in and records what arrived: the request line and headers, whether
// the body came in chunked transfer coding, and either the form's parts in
// order (parsed by cpp-httplib's multipart reader) or the raw body bytes.
//
//   MultipartServer server;
//   server.answer(413, "too large");          // after the body has been read
//   ... upload to server.url() ...
//   auto req = server.requests().at(0);
//   EXPECT_EQ(req.parts.at(2).filename, "Build.zip");
//
// Misbehaviour on demand: stallAfter(n) stops reading after n body bytes until
// release() (or the server's end); cutAfter(n) shuts the connection down after
// n body bytes without an answer. In multipart mode the bytes counted are the
// parts' contents, in raw mode the body's bytes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib { class Server; }

namespace testing_support {

struct CapturedPart {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string content;     // the first `keepBytes` bytes
    std::uint64_t size = 0;  // all bytes received for the part
};

struct CapturedRequest {
    std::string method;
    std::string path;      // as sent, not normalised
    std::vector<std::pair<std::string, std::string>> headers;
    bool chunked = false;  // Transfer-Encoding: chunked
    bool hasContentLength = false;
    std::vector<CapturedPart> parts;  // multipart mode
    std::string raw;                  // raw mode: the body's first `keepBytes` bytes
    std::uint64_t bodyBytes = 0;      // raw mode: every body byte received
    bool complete = false;            // the body was read to its end

    // The value of the first header of that name (any letter case), or empty.
    std::string header(const std::string& name) const;
    std::size_t headerCount(const std::string& name) const;
};

class MultipartServer {
public:
    enum class Mode { Multipart, Raw };

    explicit MultipartServer(Mode mode = Mode::Multipart);
    ~MultipartServer();
    MultipartServer(const MultipartServer&) = delete;
    MultipartServer& operator=(const MultipartServer&) = delete;

    // "http://127.0.0.1:PORT" (no trailing slash).
    std::string url() const;

    // Status, body and extra headers of every later answer (default 200, empty body).
    void answer(int status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {});
    // Stop reading once `bytes` body bytes have arrived, until release().
    void stallAfter(std::uint64_t bytes);
    // Shut the connection down once `bytes` body bytes have arrived.
    void cutAfter(std::uint64_t bytes);
    // Content bytes kept per part (multipart) or of the body (raw); default 16 MiB.
    void keepBytes(std::uint64_t bytes);

    // Waits until a request has stalled; false after `seconds` without one.
    bool waitStalled(int seconds = 20);
    void release();

    std::vector<CapturedRequest> requests() const;
    // Waits until `count` requests have been recorded (a request is recorded
    // once its body has been read, cut or abandoned by the client).
    bool waitForRequests(std::size_t count, int seconds = 20) const;

private:
    struct Behaviour {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::uint64_t> stallAt;
        std::optional<std::uint64_t> cutAt;
        std::uint64_t keep = 16u << 20;
    };

    Behaviour behaviour() const;
    void store(CapturedRequest request);

    Mode mode_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Behaviour behaviour_;
    bool stalled_ = false;
    bool released_ = false;
    std::vector<CapturedRequest> requests_;
};

}  // namespace testing_support
