// Loads one HTTP address the way the hostile-load figures need, on loopback:
//
//   bench_http_load latency URL_PATH PORT [N]        mean and p99 of N requests on one kept-alive connection
//   bench_http_load rate URL_PATH PORT CLIENTS SECS  requests per second over CLIENTS kept-alive connections
//   bench_http_load hold PORT COUNT URL_PATH          holds COUNT connections that trickle a header byte each
//                                                     second, and times a request on a fresh connection
//                                                     every second; ends on stdin's end
//
// Requests are written by hand on raw sockets, so the tool costs the server
// nothing a client library would add.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Switches off Nagle's algorithm, so a small request is not held back waiting for an
    // acknowledgement and the wait does not end up in the timings.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one GET and reads its whole answer (Content-Length bodies only).
bool exchange(int fd, const std::string& request, std::string& buffer) {
    // A partial send counts as failure. After false the connection may hold half an answer, so it
    // should not be used for another request.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    buffer.clear();
    char chunk[65536];
    std::size_t headerEnd = std::string::npos, need = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (headerEnd == std::string::npos) {
            // Searches the whole buffer after each read, so a blank line split between two reads
            // is still found.
            headerEnd = buffer.find("\r\n\r\n");
            if (headerEnd == std::string::npos) continue;
            // Header names are case-insensitive, so the search runs on a lower-case copy.
            std::string lower = buffer.substr(0, headerEnd);
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            const auto at = lower.find("content-length:");
            // The total is the header, its four closing bytes and the body: a header end at 120
            // with a length of 500 needs 624 bytes. The 15 skips "content-length:", and stoul
            // passes over the space that follows. Without that header the answer ends at the blank
            // line.
            need = headerEnd + 4 + (at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15)));
        }
        if (buffer.size() >= need) return true;
    }
}

// HTTP/1.1 keeps a connection open by default, which lets latency and rate send request after
// request on one socket.
std::string requestFor(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n"; }

int latency(const std::string& path, int port, int count) {
    const int fd = connectTo(port);
    if (fd < 0) return 1;
    const std::string request = requestFor(path);
    std::string buffer;
    for (int i = 0; i < 100; ++i) exchange(fd, request, buffer);  // warm up
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        const auto t = Clock::now();
        if (!exchange(fd, request, buffer)) return 1;
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    // The percentile is read by position, so the samples must be in order: with 10000 of them it
    // is the one at index 9900.
    std::sort(micros.begin(), micros.end());
    double sum = 0;
    for (double m : micros) sum += m;
    std::printf("%.1f %.1f\n", sum / count, micros[micros.size() * 99 / 100]);
    ::close(fd);
    return 0;
}

int rate(const std::string& path, int port, int clients, int seconds) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const std::string request = requestFor(path);
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            // Each thread has its own connection and leaves the loop at its first failure, while
            // the others go on counting.
            const int fd = connectTo(port);
            std::string buffer;
            while (fd >= 0 && !stop && exchange(fd, request, buffer)) ++done;
            if (fd >= 0) ::close(fd);
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The flag is looked at between exchanges, so requests under way at this moment still finish
    // and count, though the divisor remains the nominal time.
    stop = true;
    // The threads use this function's locals by reference, so they must have ended before it
    // returns.
    for (auto& t : threads) t.join();
    std::printf("%.0f\n", static_cast<double>(done) / seconds);
    return 0;
}

int hold(int port, int count, const std::string& path) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // A process may raise its soft limit up to the hard one without privileges. Each held
    // connection takes a descriptor, so a low soft limit would end the loop below early.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
        const int fd = connectTo(port);
        if (fd < 0) break;
        ::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
        held.push_back(fd);
    }
    std::fprintf(stderr, "holding %zu connections\n", held.size());
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            // No line end is sent, so the header stays unfinished. MSG_DONTWAIT keeps one full
            // socket from delaying the rest, and the list no longer changes once this thread runs,
            // so it needs no lock.
            for (int fd : held) ::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        stop = true;
    });
    const std::string request = requestFor(path);
    while (!stop) {
        // The clock starts before the connect and is read after the close, so the figure covers
        // the whole life of a fresh connection.
        const auto t = Clock::now();
        const int fd = connectTo(port);
        std::string buffer;
        const bool ok = fd >= 0 && exchange(fd, request, buffer);
        if (fd >= 0) ::close(fd);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        std::printf("%s %.2f\n", ok ? "answered" : "failed", ms);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // The descriptors are closed after this join; otherwise the thread could write to a closed
    // one, or to a number already used again.
    trickle.join();
    reader.join();
    for (int fd : held) ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() >= 3 && a[0] == "latency") return latency(a[1], std::stoi(a[2]), a.size() > 3 ? std::stoi(a[3]) : 10000);
    if (a.size() == 5 && a[0] == "rate") return rate(a[1], std::stoi(a[2]), std::stoi(a[3]), std::stoi(a[4]));
    if (a.size() == 4 && a[0] == "hold") return hold(std::stoi(a[1]), std::stoi(a[2]), a[3]);
    std::fputs("usage: bench_http_load latency PATH PORT [N] | rate PATH PORT CLIENTS SECONDS | hold PORT COUNT PATH\n", stderr);
    return 2;
}
