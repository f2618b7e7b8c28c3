// The HTTP client against real servers on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "net/http_client.hpp"

namespace {

using namespace std::chrono_literals;

// An httplib server on a free loopback port, stopped with the object. Handlers
// can hold a request with hold(), which returns when release() is called or
// the server stops.
class Loopback {
public:
    // Binding here, before start(), fixes the port, so url() already works while a test is still
    // registering its handlers.
    Loopback() {
        // 64 MiB leaves ample room for the largest upload in these tests, 3 MiB and 17 bytes.
        server.set_payload_max_length(64u << 20);
        port_ = server.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("bind failed");
    }
    // The order matters. A handler still blocked in hold() keeps its worker busy, and the server
    // thread finishes only after its workers, so without release() first the join could wait
    // forever.
    ~Loopback() {
        release();
        server.stop();
        if (thread_.joinable()) thread_.join();
    }
    // Call it once, after the handlers are registered, because from here on the server's threads
    // read the handler tables.
    void start() {
        thread_ = std::thread([this] { server.listen_after_bind(); });
        // stop() is a no-op until the accept loop runs, so it must be running before anything can stop it.
        while (!server.is_running()) std::this_thread::sleep_for(1ms);
    }
    std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // Runs on a server thread. It counts itself and notifies before it waits, so a test in
    // waitUntilHeld() learns that the request has arrived. The wait gives up the mutex, which lets
    // release() in.
    void hold() {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    // Runs on the test's thread. The count never goes down, so this returns at once if a handler
    // came in earlier, and no wake-up can be missed.
    void waitUntilHeld() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return held_ > 0; });
    }
    // Release is permanent: released_ is never cleared, so a later hold() on the same server
    // returns at once. Calling it twice does no harm, which matters because the destructor calls
    // it again.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    httplib::Server server;

private:
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    // Shared by two kinds of waiter, handlers waiting for released_ and tests waiting for held_,
    // so each change must use notify_all; notify_one could wake the wrong one.
    std::condition_variable changed_;
    // Arrivals in hold() so far, not the number of handlers blocked now. Guarded by mutex_, like
    // released_.
    int held_ = 0;
    bool released_ = false;
};

// Collects the answer and can refuse it.
class CollectingSink : public net::ResponseSink {
public:
    // The head is counted and its status stored before the refusal, so a test can still see what
    // was delivered.
    core::Status onResponse(const net::Response& r) override {
        ++heads;
        status = r.status;
        if (failOnResponse) return core::fail("sink refused the answer");
        return {};
    }
    // The piece is appended before the limit is checked, so after a failure body holds the whole
    // piece that crossed it. With a limit of 1000, a first piece of 1500 bytes leaves 1500 in
    // body.
    core::Status onBody(std::span<const char> bytes) override {
        body.append(bytes.data(), bytes.size());
        if (firstBody) firstBody();
        if (failAfterBytes && body.size() >= *failAfterBytes) return core::fail("sink is full");
        return {};
    }
    int heads = 0;
    long status = 0;
    std::string body;
    bool failOnResponse = false;
    // Unset means no limit. A limit of 0 would refuse the first piece, since any size is at least
    // 0.
    std::optional<std::size_t> failAfterBytes;
    std::function<void()> firstBody;
};

// httplib cuts bodies to the request's range by itself; these handlers answer as written.
void answerAsWritten(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

std::string headerOf(const httplib::Request& req, const char* name) {
    return req.has_header(name) ? req.get_header_value(name) : "<none>";
}

TEST(HttpClient, GetSendsHeadersAndReturnsTheAnswer) {
    Loopback s;
    // Filled on a server thread, but before the answer is sent, so the test reads it only after
    // fetch() has returned.
    httplib::Headers seen;
    s.server.Get("/thing", [&](const httplib::Request& req, httplib::Response& res) {
        seen = req.headers;
        // 203 differs from the usual 200, so the check below shows that the server's own status
        // came through.
        res.status = 203;
        res.set_header("X-Answer", "42");
        res.set_content("hello", "text/plain");
    });
    s.start();

    net::Request req;
    req.url = s.url("/thing");
    req.headers = {{"X-Admin-Key", "k1"}, {"X-Other", "two words"}};
    auto r = net::fetch(req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->head.status, 203);
    EXPECT_EQ(r->body, "hello");
    // The server sends "X-Answer" and the lookup uses lower case, so this also checks that the
    // case of a name does not matter. A missing header gives null, hence the ASSERT before the
    // dereference.
    ASSERT_NE(r->head.header("x-answer"), nullptr);
    EXPECT_EQ(*r->head.header("x-answer"), "42");
    // Without a redirect the effective URL is the one requested.
    EXPECT_EQ(r->head.effectiveUrl, s.url("/thing"));
    EXPECT_EQ(seen.find("X-Admin-Key")->second, "k1");
    EXPECT_EQ(seen.find("X-Other")->second, "two words");
}

TEST(HttpClient, PostBodies) {
    Loopback s;
    std::string received, transferEncoding, contentLength;
    s.server.Post("/up", [&](const httplib::Request& req, httplib::Response& res) {
        received = req.body;
        transferEncoding = headerOf(req, "Transfer-Encoding");
        contentLength = headerOf(req, "Content-Length");
        res.set_content("ok", "text/plain");
    });
    s.start();

    // A body larger than the client's upload buffer, produced in odd-sized pieces.
    std::string payload(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats every 23 bytes and 7777 leaves a remainder of 3 when divided by 23, so a
    // single lost or repeated full piece shifts the letters after it and the comparison fails.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 23);

    // The same bytes go out twice: with a known size they travel under Content-Length, without one
    // as chunked transfer encoding.
    for (bool sized : {true, false}) {
        // Declared inside the loop so that the second request reads the payload from its start
        // again.
        std::size_t offset = 0;
        net::Request req;
        req.method = "POST";
        req.url = s.url("/up");
        req.headers = {{"Content-Type", "application/octet-stream"}};
        // The client calls this repeatedly and a return of 0 ends the body. If the buffer holds at
        // least 7777 bytes, the 3145745 bytes come as 404 full pieces, one of 3837, and then 0.
        // The minimum also keeps the copy inside both the buffer and the payload.
        req.body = [&](std::span<char> buffer) -> core::Result<std::size_t> {
            std::size_t n = std::min({buffer.size(), payload.size() - offset, std::size_t{7777}});
            std::copy_n(payload.data() + offset, n, buffer.data());
            offset += n;
            return n;
        };
        if (sized) req.bodySize = static_cast<std::int64_t>(payload.size());
        auto r = net::fetch(req);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->head.status, 200);
        EXPECT_EQ(r->body, "ok");
        // Compared as a bool so that a failure prints the length received and not megabytes of
        // payload.
        EXPECT_TRUE(received == payload) << "sized=" << sized << " got " << received.size() << " bytes";
        if (sized) {
            EXPECT_EQ(contentLength, std::to_string(payload.size()));
        } else {
            EXPECT_EQ(transferEncoding, "chunked");
        }
    }
}

TEST(HttpClient, BodySourceErrorAbortsAndIsReturnedUnchanged) {
    Loopback s;
    s.server.Post("/up", [&](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    s.start();
    net::Request req;
    req.method = "POST";
    req.url = s.url("/up");
    int calls = 0;
    req.body = [&](std::span<char> buffer) -> core::Result<std::size_t> {
        // Two full buffers are handed over first, so the error strikes in the middle of an upload
        // and not before it begins. The source never returns 0, so this error is the only end it
        // offers.
        if (++calls == 3) return core::fail("archive unreadable");
        std::fill(buffer.begin(), buffer.end(), 'x');
        return buffer.size();
    };
    auto r = net::fetch(req);
    ASSERT_FALSE(r.has_value());
    // The caller gets the source's own text, not a general message from the transfer about an
    // aborted upload.
    EXPECT_EQ(r.error().message(), "archive unreadable");
}

TEST(HttpClient, RedirectIsFollowedWithTheRequestHeaders) {
    // Target and origin are separate servers on different ports, so the redirect leads to another
    // connection. The target is created first because the origin's handler needs its URL.
    Loopback target;
    std::string range;
    target.server.Get("/final", [&](const httplib::Request& req, httplib::Response& res) {
        // The request asks for bytes from 100 on, but "tail" has only four, so the body must go
        // out uncut. The Range header itself stays readable for headerOf().
        answerAsWritten(req);
        range = headerOf(req, "Range");
        res.status = 206;
        res.set_content("tail", "application/octet-stream");
    });
    target.start();
    Loopback origin;
    origin.server.Get("/start", [&](const httplib::Request& req, httplib::Response& res) {
        answerAsWritten(req);
        res.status = 302;
        res.set_header("Location", target.url("/final"));
        res.set_content("this redirect body is not the answer", "text/plain");
    });
    origin.start();

    net::Request req;
    req.url = origin.url("/start");
    req.headers = {{"Range", "bytes=100-"}};
    CollectingSink sink;
    auto r = net::perform(req, sink);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 206);
    // After a redirect the effective URL is that of the last hop, not the one in the request.
    EXPECT_EQ(r->effectiveUrl, target.url("/final"));
    EXPECT_EQ(range, "bytes=100-");
    // One head, not two: the 302 and its body stay inside the client, and the sink sees only the
    // final answer.
    EXPECT_EQ(sink.heads, 1);
    EXPECT_EQ(sink.status, 206);
    EXPECT_EQ(sink.body, "tail");
}

// A transfer can be refused at three points: by the sink at the head, by the sink during the body,
// and by fetch() when its buffer limit is passed. In each case the caller must receive the
// refusing side's own message.
TEST(HttpClient, SinkErrorsStopTheTransferUnchanged) {
    Loopback s;
    s.server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(4 << 20, 'b'), "application/octet-stream");
    });
    s.start();
    net::Request req;
    req.url = s.url("/big");
    {
        CollectingSink sink;
        sink.failOnResponse = true;
        auto r = net::perform(req, sink);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "sink refused the answer");
        // Once the head is refused, no body bytes may reach the sink.
        EXPECT_TRUE(sink.body.empty());
    }
    {
        CollectingSink sink;
        sink.failAfterBytes = 1000;
        auto r = net::perform(req, sink);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "sink is full");
        // The sink keeps what it got before refusing, so fewer than the full 4 MiB shows that the
        // transfer stopped early.
        EXPECT_LT(sink.body.size(), 4u << 20);
    }
    {
        // The third argument limits how much fetch() buffers. 1 << 20 is the 1048576 named in the
        // message, and the server offers four times that.
        auto r = net::fetch(req, {}, 1 << 20);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "response body exceeds 1048576 bytes");
    }
}

// With no body bytes there is no first piece to trigger the head, so it has to be delivered
// anyway. The 404 also shows that an error status is a completed exchange: perform() succeeds and
// leaves judging the status to the caller.
TEST(HttpClient, EmptyBodyStillDeliversTheHead) {
    Loopback s;
    s.server.Get("/empty", [&](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.start();
    net::Request req;
    req.url = s.url("/empty");
    CollectingSink sink;
    auto r = net::perform(req, sink);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(sink.heads, 1);
    EXPECT_EQ(sink.status, 404);
}

TEST(HttpClient, FailuresCarryTheClientsReason) {
    // A port that was just free: nothing listens there.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind() picks a free one and getsockname() then tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(probe);
    const std::string deadURL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
    struct Case {
        std::string url;
        // The parts leave out a first letter whose case may differ: "rotocol" is found in both
        // "Protocol" and "protocol".
        std::string reasonPart;
        net::FailureKind kind;  // whether a later attempt may do better
    };
    const Case cases[] = {
        {deadURL, "onnect", net::FailureKind::Transport},  // "Couldn't connect" / "Connection refused"
        {"ftp://127.0.0.1/file", "rotocol", net::FailureKind::Request},
        {"http://exa mple.invalid/", "URL", net::FailureKind::Request},
    };
    for (const auto& c : cases) {
        net::Request req;
        req.url = c.url;
        CollectingSink sink;
        // Starts as None, which no case expects, so a kind that perform() failed to set would be
        // noticed.
        net::FailureKind kind = net::FailureKind::None;
        auto r = net::perform(req, sink, {}, &kind);
        ASSERT_FALSE(r.has_value()) << c.url;
        EXPECT_NE(r.error().message().find(c.reasonPart), std::string::npos) << r.error().message();
        EXPECT_EQ(kind, c.kind) << c.url;
    }
}

// One kind variable serves all three calls, so each call must overwrite what the one before it
// left.
TEST(HttpClient, FailureKindsOfTheSinkAndOfCancellation) {
    Loopback s;
    s.server.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("body", "text/plain"); });
    s.start();
    net::Request req;
    req.url = s.url("/x");
    CollectingSink refusing;
    refusing.failOnResponse = true;
    net::FailureKind kind = net::FailureKind::None;
    EXPECT_FALSE(net::perform(req, refusing, {}, &kind).has_value());
    EXPECT_EQ(kind, net::FailureKind::Sink);

    std::stop_source stop;
    // Stopped before the call, so the result does not depend on how far an exchange has got.
    stop.request_stop();
    CollectingSink sink;
    EXPECT_FALSE(net::perform(req, sink, stop.get_token(), &kind).has_value());
    EXPECT_EQ(kind, net::FailureKind::Canceled);

    EXPECT_TRUE(net::perform(req, sink, {}, &kind).has_value());
    // kind still held Canceled from the previous call, so this shows that success sets it back to
    // None.
    EXPECT_EQ(kind, net::FailureKind::None);
}

// Silence ends an attempt whatever phase it is in, and only silence: a slow
// but steady body is not cut.
TEST(HttpClient, StallLimitEndsASilentExchange) {
    Loopback s;
    // Silence before the head: the handler blocks, so the client gets no answer at all.
    s.server.Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
        s.hold();
        res.set_content("late", "text/plain");
    });
    s.server.Get("/stops", [&](const httplib::Request&, httplib::Response& res) {
        // Silence within the body: 1 MiB is promised but only the first 1000 bytes are sent. The
        // second call has a nonzero offset and blocks in hold(), leaving the client waiting for
        // the rest.
        res.set_content_provider(1 << 20, "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) s.hold();
                                     std::string piece(1000, 'r');
                                     return sink.write(piece.data(), piece.size());
                                 });
    });
    s.server.Get("/steady", [&](const httplib::Request&, httplib::Response& res) {
        // Twenty pieces of one byte, 100 ms apart, take about 2 s. That is five times the 400 ms
        // limit in total, yet each planned gap is only a quarter of it.
        res.set_content_provider(20, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(100ms);
            return sink.write("x", 1);
        });
    });
    s.start();
    // Neither handler is released between the rounds, so the first still occupies a server worker
    // while the second runs.
    for (const char* path : {"/silent", "/stops"}) {
        net::Request req;
        req.url = s.url(path);
        req.stallLimit = 400ms;
        CollectingSink sink;
        net::FailureKind kind = net::FailureKind::None;
        const auto start = std::chrono::steady_clock::now();
        auto r = net::perform(req, sink, {}, &kind);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r.has_value()) << path;
        EXPECT_EQ(r.error().message(), "connection stalled: no data for 0.4 s") << path;
        EXPECT_EQ(kind, net::FailureKind::Transport) << path;
        // The lower bound shows that the client really waited out the limit. The upper one is
        // generous, so a busy machine does not fail the test.
        EXPECT_GE(took, 400ms) << path;
        EXPECT_LT(took, 5s) << path;
    }
    net::Request steady;
    steady.url = s.url("/steady");
    steady.stallLimit = 400ms;
    auto r = net::fetch(steady);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // All twenty bytes arrived, so the limit applies to a gap in the data and not to the whole
    // transfer.
    EXPECT_EQ(r->body, std::string(20, 'x'));
    s.release();
}

// The handler stays in hold() until the server object is destroyed, so only the client can end
// this exchange.
TEST(HttpClient, TimeLimitEndsAStalledExchange) {
    Loopback s;
    s.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        s.hold();
        res.set_content("late", "text/plain");
    });
    s.start();
    net::Request req;
    req.url = s.url("/slow");
    req.timeLimit = 300ms;
    auto r = net::fetch(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
}

// Runs `req` on a thread, stops it once `ready` returns, and reports how long
// the client took to give up after the stop was requested.
core::Result<net::BufferedResponse> cancelWhen(const net::Request& req, const std::function<void()>& ready,
                                               const char* phase) {
    std::stop_source stop;
    core::Result<net::BufferedResponse> result;
    // Atomic because it is read while the thread still runs. result needs no such care, as it is
    // read only after the join.
    std::atomic<bool> done{false};
    std::thread t([&] {
        result = net::fetch(req, stop.get_token());
        done = true;
    });
    // Must return once the exchange has reached the wanted phase: too early and another phase is
    // tested, too late and the exchange may be over.
    ready();
    // EXPECT and not ASSERT: an ASSERT returns without a value, which this function cannot do, and
    // would also skip the join and destroy a running thread.
    EXPECT_FALSE(done.load()) << "the exchange ended before it was cancelled (" << phase << ")";
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    // The time taken is only printed, not checked. A client that ignored the stop and had no limit
    // of its own could block here.
    t.join();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked);
    std::cout << "[ measure ] cancellation noticed while " << phase << " after " << took.count() / 1000.0 << " ms\n";
    return result;
}

TEST(HttpClient, CancellationWhileConnecting) {
    // A listening socket whose accept queue is full and never drained: the
    // kernel drops further handshakes, so a new connection stays in progress.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 0 keeps the accept queue as short as the system allows, so a few connections
    // fill it.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        // The sockets do not block, so connect() returns at once. Its result is not checked,
        // because some of these connections are expected to stay unfinished.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);  // not SOCK_NONBLOCK: macOS has none
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Kept open until both parts of the test are done, because closing the fillers would give
        // up the pending connections that fill the queue.
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);  // let the fillers' handshakes settle

    net::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    // No server code runs during connecting, so nothing like waitUntilHeld() can report the phase.
    // A fixed 300 ms stands in for it.
    auto r = cancelWhen(req, [] { std::this_thread::sleep_for(300ms); }, "connecting");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "context canceled");

    // The same connection that never completes ends at the connect time limit.
    req.connectTimeLimit = 500ms;
    CollectingSink sink;
    net::FailureKind kind = net::FailureKind::None;
    const auto start = std::chrono::steady_clock::now();
    // The empty token can never request a stop, so the failure must come from the time limit. It
    // counts as Transport, the kind that is worth another try.
    auto limited = net::perform(req, sink, {}, &kind);
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(kind, net::FailureKind::Transport) << limited.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

TEST(HttpClient, CancellationWhileWaitingForTheAnswer) {
    Loopback s;
    s.server.Get("/wait", [&](const httplib::Request&, httplib::Response& res) {
        s.hold();
        res.set_content("late", "text/plain");
    });
    s.start();
    net::Request req;
    req.url = s.url("/wait");
    // The handler runs only after the request has arrived and sets its content only after the
    // hold, so at this moment the client has sent everything and received nothing.
    auto r = cancelWhen(req, [&] { s.waitUntilHeld(); }, "waiting for the answer");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "context canceled");
}

TEST(HttpClient, CancellationWhileReadingTheBody) {
    Loopback s;
    s.server.Get("/body", [&](const httplib::Request&, httplib::Response& res) {
        // The promised 1 MiB keeps the client reading after the first 1000 bytes; with a length of
        // 1000 the exchange would simply finish.
        res.set_content_provider(1 << 20, "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) s.hold();  // the first piece, then nothing more
                                     std::string piece(1000, 'r');
                                     return sink.write(piece.data(), piece.size());
                                 });
    });
    s.start();
    net::Request req;
    req.url = s.url("/body");
    // The hold begins at the second piece, so by then the server has already written the head and
    // the first 1000 bytes.
    auto r = cancelWhen(req, [&] { s.waitUntilHeld(); }, "reading the body");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "context canceled");
}

TEST(HttpClient, AlreadyCancelledSendsNothing) {
    Loopback s;
    // Atomic because the handler counts on a server thread.
    std::atomic<int> requests{0};
    s.server.Get("/x", [&](const httplib::Request&, httplib::Response&) { ++requests; });
    s.start();
    std::stop_source stop;
    stop.request_stop();
    net::Request req;
    req.url = s.url("/x");
    auto r = net::fetch(req, stop.get_token());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "context canceled");
    // The same error text would also follow a stop in mid-exchange; only this zero shows that the
    // request never reached the handler.
    EXPECT_EQ(requests.load(), 0);
}

// Both functions must agree on every row. A space becomes %20 in query values too, not a plus
// sign. A slash becomes %2F, so "a/b" stays one path segment. Text outside ASCII is escaped byte
// by byte, so the two bytes C3 BC give %C3%BC.
TEST(HttpClient, EscapesPathSegmentsAndQueryValues) {
    struct Case {
        const char* raw;
        const char* escaped;
    };
    const Case cases[] = {
        {"1.4.2", "1.4.2"},
        {"a b", "a%20b"},
        {"a/b", "a%2Fb"},
        {"v?x#y", "v%3Fx%23y"},
        {"100%", "100%25"},
        {"~_-.", "~_-."},
        {"\xC3\xBC", "%C3%BC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(net::escapePathSegment(c.raw), c.escaped);
        EXPECT_EQ(net::escapeQueryValue(c.raw), c.escaped);
    }
}

}  // namespace
