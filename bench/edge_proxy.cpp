// A TCP proxy on loopback that makes a local server look like a distant CDN
// edge: every connection gets at most a fixed rate, all of them together
// another, and every byte is held back a fixed time in each direction (so
// each request and answer pays a round trip, and so does a new connection's
// handshake). For bench/edge_download.sh; no kernel traffic shaping needed.
//
//   bench_edge_proxy UPSTREAM_PORT [PER_CONNECTION_BYTES_PER_S TOTAL_BYTES_PER_S DELAY_MS]
//       defaults 25000000 100000000 20; prints "port=N" once it listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::duration<double>;

// Time a sleeping thread may make up for (a token bucket's depth): without
// it, every wake-up that comes late would lower the rate below the line's.
constexpr std::chrono::milliseconds kCatchUp{10};

// A line's pace: each piece that goes onto it books its time on one time line.
struct Pace {
    double bytesPerSecond = 0;
    Clock::time_point next{};  // when the line is free again
    void book(std::size_t bytes, Clock::time_point now) {
        next = std::max(next, now - kCatchUp) +
               std::chrono::duration_cast<Clock::duration>(Duration(bytes / bytesPerSecond));
    }
};

struct Settings {
    int upstreamPort = 0;
    double perConnection = 25e6;
    double total = 100e6;
    std::chrono::milliseconds delay{20};
};
Settings settings;

std::mutex totalMutex;
Pace totalPace;  // guarded by totalMutex: the edge's whole uplink, shared by every connection

constexpr std::size_t kPiece = 64 * 1024;
// What may wait in the delay line of one direction: well above rate × delay.
constexpr std::size_t kMaxHeld = 4u << 20;

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void sleepUntil(int fd, Clock::time_point until) {
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
    if (wait.count() <= 0) return;
    timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    pollfd p{fd, fd >= 0 ? static_cast<short>(POLLIN) : static_cast<short>(0), 0};
    ::ppoll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, &ts, nullptr);
}

// Moves bytes from `from` to `to`: read at the line's pace, delivered `delay` later.
void forward(int from, int to) {
    struct Held {
        Clock::time_point due;
        std::vector<char> bytes;
    };
    std::deque<Held> line;
    std::size_t held = 0;
    bool ended = false;
    Pace own{settings.perConnection, {}};
    std::vector<char> buffer(kPiece);
    for (;;) {
        auto now = Clock::now();
        while (!line.empty() && line.front().due <= now) {
            if (!writeAll(to, line.front().bytes.data(), line.front().bytes.size())) {
                ::shutdown(from, SHUT_RD);
                return;
            }
            held -= line.front().bytes.size();
            line.pop_front();
            now = Clock::now();
        }
        if (ended && line.empty()) {
            ::shutdown(to, SHUT_WR);
            return;
        }
        Clock::time_point readAt = own.next;
        {
            std::lock_guard lock(totalMutex);
            readAt = std::max(readAt, totalPace.next);
        }
        const Clock::time_point nextDue = line.empty() ? Clock::time_point::max() : line.front().due;
        if (ended || held >= kMaxHeld || readAt > now) {
            sleepUntil(-1, std::min(nextDue, ended || held >= kMaxHeld ? nextDue : readAt));
            continue;
        }
        // Wait for bytes, but not past the next delivery.
        pollfd p{from, POLLIN, 0};
        const auto wait = nextDue == Clock::time_point::max()
                              ? std::chrono::nanoseconds(100'000'000)
                              : std::chrono::duration_cast<std::chrono::nanoseconds>(nextDue - now);
        timespec ts{static_cast<time_t>(std::max<long long>(0, wait.count()) / 1000000000),
                    static_cast<long>(std::max<long long>(0, wait.count()) % 1000000000)};
        if (::ppoll(&p, 1, &ts, nullptr) <= 0) continue;
        const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        now = Clock::now();
        if (n <= 0) {
            ended = true;
            continue;
        }
        own.book(static_cast<std::size_t>(n), now);
        {
            std::lock_guard lock(totalMutex);
            totalPace.book(static_cast<std::size_t>(n), now);
        }
        line.push_back({now + settings.delay, std::vector<char>(buffer.begin(), buffer.begin() + n)});
        held += static_cast<std::size_t>(n);
    }
}

void serve(int client) {
    // The handshake with a distant edge costs a round trip before the first byte goes.
    std::this_thread::sleep_for(2 * settings.delay);
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(settings.upstreamPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(upstream);
        ::close(client);
        return;
    }
    const int one = 1;
    ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread down(forward, upstream, client);
    forward(client, upstream);
    down.join();
    ::close(upstream);
    ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 5) {
        std::fprintf(stderr, "usage: %s UPSTREAM_PORT [PER_CONNECTION_BYTES_PER_S TOTAL_BYTES_PER_S DELAY_MS]\n",
                     argv[0]);
        return 2;
    }
    settings.upstreamPort = std::atoi(argv[1]);
    if (argc == 5) {
        settings.perConnection = std::atof(argv[2]);
        settings.total = std::atof(argv[3]);
        settings.delay = std::chrono::milliseconds(std::atoi(argv[4]));
    }
    totalPace.bytesPerSecond = settings.total;
    ::signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("port=%d\n", ntohs(at.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) continue;
            std::perror("accept");
            return 1;
        }
        std::thread(serve, client).detach();
    }
}
