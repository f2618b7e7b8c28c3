// Ends connections whose request header is too slow to arrive. An
// event-driven server holds idle clients cheaply, but a client that trickles
// a header byte now and then is never idle long enough for an inactivity
// time-out; this bounds the whole header's time instead. Each connection is
// timed from its start, and again from the end of each request it served.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace httpd {

class HeaderDeadline {
public:
    explicit HeaderDeadline(std::chrono::milliseconds limit);
    ~HeaderDeadline();
    HeaderDeadline(const HeaderDeadline&) = delete;
    HeaderDeadline& operator=(const HeaderDeadline&) = delete;

    // The connection on socket `fd` waits for a request header (it has just
    // started, or has just finished a request and is kept alive).
    void awaiting(int fd);
    // Its header has arrived, or it is gone.
    void settled(int fd);

private:
    void watch(std::stop_token stop);

    const std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::map<int, std::chrono::steady_clock::time_point> since_;
    std::jthread watcher_;
};

}  // namespace httpd
