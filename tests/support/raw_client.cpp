/*
 * Drives one TCP socket by hand, with every read bounded by a deadline. The three readers work
 * alike: poll for the time left, receive one chunk, append it, and check their own end condition.
 * Each returns whatever came, even when it stopped early, and bytes past a marker or count are
 * part of that result rather than kept for the next call.
 */
#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "support/sockets.hpp"

namespace testing_support {

RawClient::RawClient(int port, int receiveBuffer) {
    fd_ = openStreamSocket();
    if (fd_ < 0) return;
    // Set before connecting, because TCP settles its window scaling during the handshake.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        // Marks the client as unconnected, which connected() reports and the destructor respects.
        fd_ = -1;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so only one of the two objects closes the descriptor.
RawClient::RawClient(RawClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

bool RawClient::send(std::string_view data) {
    while (!data.empty()) {
        // The socket may take only part: if 4 of 10 bytes go out, the next round sends the other
        // 6.
        const ssize_t n = sendQuietly(fd_, data.data(), data.size());
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string RawClient::readUntil(std::string_view marker, std::chrono::milliseconds wait) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buffer[16384];
    // An empty marker would be found at once, so it is taken to mean reading until close or
    // deadline. Searching the whole text finds a marker split over two chunks.
    while (marker.empty() || text.find(marker) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::string RawClient::readAtLeast(std::size_t count, std::chrono::milliseconds wait) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buffer[16384];
    // The result can be longer than `count`, since a receive takes whatever is waiting, up to the
    // buffer's size.
    while (text.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::string RawClient::readUntilClosed(std::chrono::milliseconds wait, bool* closed) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buffer[16384];
    if (closed) *closed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return text;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return text;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative value an error such as a reset; both count as
        // closed. Running out of time returns above with `closed` still false.
        if (n <= 0) {
            if (closed) *closed = true;
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace testing_support
