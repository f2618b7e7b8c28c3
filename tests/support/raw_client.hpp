// A bare TCP client on loopback, for the requests no HTTP client library will
// make: a header sent a byte at a time, a body promised and never sent, a
// stream that is never read.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace testing_support {

class RawClient {
public:
    // Connects to 127.0.0.1:port; `receiveBuffer` > 0 shrinks the socket's
    // receive buffer first, so that an unread stream backs up sooner.
    explicit RawClient(int port, int receiveBuffer = 0);
    ~RawClient();
    RawClient(RawClient&& other) noexcept;
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Sends all of `data`; false once the peer has gone.
    bool send(std::string_view data);
    // Reads until the peer closes or `wait` passes; `closed` says which.
    std::string readUntilClosed(std::chrono::milliseconds wait, bool* closed = nullptr);
    // Reads until `marker` arrives, the peer closes or `wait` passes.
    std::string readUntil(std::string_view marker, std::chrono::milliseconds wait);
    // Reads until at least `count` bytes came, the peer closes or `wait` passes.
    std::string readAtLeast(std::size_t count, std::chrono::milliseconds wait);

private:
    int fd_ = -1;
};

}  // namespace testing_support
