/*
 * Relays TCP connections from a loopback port to one upstream server, applying at most one fault
 * to a connection. The acceptor thread gives each client a thread running serve(), which reads the
 * request line, claims a fault through takeFault(), then either answers by itself or connects
 * upstream and moves both directions through pass(). The fault queue, recorded request lines and
 * thread list are shared under mutex_; the stop flag and byte totals are atomic. A fault has to be
 * queued before the request line is complete to affect that connection.
 */
#include "fault_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "support/sockets.hpp"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Returns a connected descriptor that the caller must close, or -1 when the connection fails. The
// host has to be a numeric IPv4 address, since inet_pton does not resolve names.
int connectTo(const std::string& host, int port) {
    const int fd = openStreamSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A send may take just part of the data, so this advances and repeats until all of it is handed
// over. False means the connection is unusable, though some bytes may already have gone out.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = sendQuietly(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Closing with RST instead of FIN: the peer sees "connection reset".
void reset(int fd) {
    // Lingering switched on with a time of zero makes close() drop unsent data and send RST.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

}  // namespace

FaultProxy::FaultProxy(std::string upstreamHost, int upstreamPort)
    : upstreamHost_(std::move(upstreamHost)), upstreamPort_(upstreamPort) {
    listener_ = openStreamSocket();
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The port stays zero, so the kernel picks a free one and proxies running side by side do not
    // collide. getsockname below reads back the chosen port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0)
        throw std::runtime_error("fault proxy: cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because acceptLoop() uses listener_ as soon as it runs.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultProxy::~FaultProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // The acceptor has to end before connections_ is taken, or it could add a thread that nobody
    // joins.
    acceptor_.join();
    ::close(listener_);
    std::list<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopped_.notify_all();
        threads.swap(connections_);
    }
    // Joined without holding mutex_, because a serve() thread may still need that lock in
    // takeFault().
    for (auto& t : threads) t.join();
}

std::string FaultProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FaultProxy::queue(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

std::size_t FaultProxy::pending() const {
    std::lock_guard lock(mutex_);
    return faults_.size();
}

int FaultProxy::connectionsFor(const std::string& part) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(requestLines_.begin(), requestLines_.end(),
                                          [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

// Records the request line whether or not a fault matches, so connectionsFor() also counts
// untouched connections. The oldest matching fault is removed and used once: with faults for "/a"
// and "/b" queued, a request for "/b" takes the second and leaves the first pending.
std::optional<FaultProxy::Fault> FaultProxy::takeFault(const std::string& requestLine) {
    std::lock_guard lock(mutex_);
    requestLines_.push_back(requestLine);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->filter.empty() || requestLine.find(it->filter) != std::string::npos) {
            Fault f = *it;
            faults_.erase(it);
            return f;
        }
    }
    return std::nullopt;
}

void FaultProxy::acceptLoop() {
    while (!stopping_) {
        const int client = acceptConnection(listener_, stopping_);
        if (client < 0) {
            // A negative result while not stopping is treated as a passing failure, and accepting
            // goes on.
            if (stopping_) return;
            continue;
        }
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, client] { serve(client); });
    }
}

void FaultProxy::serve(int client) {
    // The request line decides the fault, so it is read before the server is asked.
    std::string head;
    char buffer[64 * 1024];
    while (head.find("\r\n") == std::string::npos) {
        pollfd p{client, POLLIN, 0};
        if (stopping_ || ::poll(&p, 1, 200) < 0) return (void)::close(client);
        // A timeout leaves revents empty; going round again checks stopping_ at least every 200 ms
        // while the client is silent.
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return (void)::close(client);
        head.append(buffer, static_cast<std::size_t>(n));
    }
    // Only the first line is matched, but head may already hold headers or body bytes, which are
    // forwarded later.
    const std::optional<Fault> fault = takeFault(head.substr(0, head.find("\r\n")));

    if (fault && fault->kind == Fault::Kind::Status) {
        std::string answer = "HTTP/1.1 " + std::to_string(fault->status) + " Proxy Fault\r\nContent-Length: 0\r\n";
        if (fault->retryAfterSeconds) answer += "Retry-After: " + std::to_string(*fault->retryAfterSeconds) + "\r\n";
        answer += "Connection: close\r\n\r\n";
        // Sent directly rather than through pass(), so these bytes do not appear in
        // bytesToClient().
        sendAll(client, answer.data(), answer.size());
        ::shutdown(client, SHUT_WR);
        // Take what the client still sends, so closing does not reset the answer away.
        const auto until = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < until && !stopping_) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0 && ::recv(client, buffer, sizeof buffer, 0) <= 0) break;
        }
        ::close(client);
        return;
    }

    const int server = connectTo(upstreamHost_, upstreamPort_);
    if (server < 0) return (void)::close(client);

    std::uint64_t counted[2] = {0, 0};  // [ToClient, ToServer]
    bool stalled = false;
    const bool limited = fault && (fault->kind == Fault::Kind::CutAfter || fault->kind == Fault::Kind::ResetAfter ||
                                   fault->kind == Fault::Kind::StallAfter);
    // Passes bytes on; false once the connection is to end.
    auto pass = [&](int to, const char* data, std::size_t size, Direction direction) -> bool {
        std::uint64_t& count = counted[direction == Direction::ToClient ? 0 : 1];
        std::atomic<std::uint64_t>& total = direction == Direction::ToClient ? toClient_ : toServer_;
        if (fault && fault->kind == Fault::Kind::Drip && direction == Direction::ToClient) {
            // Twenty pieces a second: at 1000 bytes per second a piece is 50 bytes, followed by a
            // 50 ms sleep. Rates below 20 would give a step of zero and an endless loop, hence the
            // minimum of 1.
            const std::size_t step = std::max<std::size_t>(1, fault->bytesPerSecond / 20);
            for (std::size_t at = 0; at < size; at += step) {
                const std::size_t n = std::min(step, size - at);
                if (!sendAll(to, data + at, n)) return false;
                total += n;
                std::this_thread::sleep_for(
                    std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(fault->bytesPerSecond)));
                if (stopping_) return false;
            }
            return true;
        }
        const bool watched = limited && fault->direction == direction;
        // Trims the block so the limit is exact. With after 100, count 80 and size 50, 20 bytes
        // pass. The inner min keeps the unsigned subtraction from wrapping.
        const std::size_t allowed =
            watched ? static_cast<std::size_t>(std::min<std::uint64_t>(size, fault->after - std::min(count, fault->after)))
                    : size;
        if (allowed > 0 && !sendAll(to, data, allowed)) return false;
        count += allowed;
        total += allowed;
        // Reaching the limit exactly triggers the fault at once, without waiting for another byte.
        // A limit of 0 triggers on the first data in the watched direction, and none of it is
        // passed on.
        if (!watched || count < fault->after) return true;
        if (fault->kind == Fault::Kind::StallAfter) {
            stalled = true;
            return true;
        }
        return false;
    };

    // The bytes read while looking for the request line go first and count towards a ToServer
    // limit.
    bool open = pass(server, head.data(), head.size(), Direction::ToServer);
    while (open && !stopping_) {
        // Once stalled, neither direction is relayed: client data is read and dropped, and the
        // server socket is left unread.
        if (stalled) {
            // Hold the connection silent until the client gives up or the proxy stops.
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                if (::recv(client, buffer, sizeof buffer, MSG_PEEK) <= 0) break;
                if (::recv(client, buffer, sizeof buffer, 0) <= 0) break;
            }
            continue;
        }
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(fds, 2, 100) <= 0) continue;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            // End of stream from either side ends the whole exchange. Leaving by break keeps open
            // true, which matters for the reset below.
            if (n <= 0) break;
            open = pass(server, buffer, static_cast<std::size_t>(n), Direction::ToServer);
        }
        if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            open = pass(client, buffer, static_cast<std::size_t>(n), Direction::ToClient);
        }
    }
    // open is false only when pass() ended the connection, so a ResetAfter fault whose limit was
    // not reached normally closes in the ordinary way.
    if (fault && fault->kind == Fault::Kind::ResetAfter && !open) {
        // The client sees its connection reset; the server keeps what it was given.
        reset(client);
        ::close(server);
        return;
    }
    ::close(client);
    ::close(server);
}

}  // namespace testing_support
