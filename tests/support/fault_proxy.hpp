// A TCP proxy on 127.0.0.1 that sits between a client and a server and
// misbehaves on request: cuts a connection after some bytes, stalls it,
// resets it (towards the client), answers a status of its own instead of the server, or lets the
// answer through only slowly. Each connection takes the first queued fault
// whose filter its request line contains; the others pass untouched.
//
//   FaultProxy proxy("127.0.0.1", server.port());
//   proxy.queue(FaultProxy::Fault::cutAfter(64 * 1024).onlyFor("/download/"));
//   ... point the client at proxy.url() ...
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace testing_support {

class FaultProxy {
public:
    enum class Direction { ToClient, ToServer };

    struct Fault {
        enum class Kind { CutAfter, ResetAfter, StallAfter, Status, Drip };
        Kind kind = Kind::CutAfter;
        Direction direction = Direction::ToClient;  // whose bytes count towards `after`
        std::uint64_t after = 0;
        int status = 503;
        std::optional<int> retryAfterSeconds;
        std::uint64_t bytesPerSecond = 0;  // Drip: the answer's pace
        std::string filter;                 // part of the request line; empty: any

        static Fault cutAfter(std::uint64_t n, Direction d = Direction::ToClient) { return make(Kind::CutAfter, n, d); }
        static Fault resetAfter(std::uint64_t n, Direction d = Direction::ToClient) { return make(Kind::ResetAfter, n, d); }
        static Fault stallAfter(std::uint64_t n, Direction d = Direction::ToClient) { return make(Kind::StallAfter, n, d); }
        static Fault answer(int status, std::optional<int> retryAfterSeconds = std::nullopt) {
            Fault f = make(Kind::Status, 0, Direction::ToClient);
            f.status = status;
            f.retryAfterSeconds = retryAfterSeconds;
            return f;
        }
        static Fault drip(std::uint64_t bytesPerSecond) {
            Fault f = make(Kind::Drip, 0, Direction::ToClient);
            f.bytesPerSecond = bytesPerSecond;
            return f;
        }
        Fault onlyFor(std::string part) && {
            filter = std::move(part);
            return std::move(*this);
        }

    private:
        static Fault make(Kind k, std::uint64_t n, Direction d) {
            Fault f;
            f.kind = k;
            f.after = n;
            f.direction = d;
            return f;
        }
    };

    FaultProxy(std::string upstreamHost, int upstreamPort);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    // "http://127.0.0.1:PORT"
    std::string url() const;
    int port() const { return port_; }

    void queue(Fault fault);
    // Faults still waiting for a connection that matches them.
    std::size_t pending() const;
    // Bytes passed on from clients to the server, and from the server to clients.
    std::uint64_t bytesToServer() const { return toServer_.load(); }
    std::uint64_t bytesToClient() const { return toClient_.load(); }
    // Connections whose request line contains `part`.
    int connectionsFor(const std::string& part) const;

private:
    void acceptLoop();
    void serve(int client);
    std::optional<Fault> takeFault(const std::string& requestLine);

    std::string upstreamHost_;
    int upstreamPort_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> toServer_{0};
    std::atomic<std::uint64_t> toClient_{0};
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    std::deque<Fault> faults_;
    std::list<std::string> requestLines_;
    std::list<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace testing_support
