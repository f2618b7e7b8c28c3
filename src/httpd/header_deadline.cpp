#include "httpd/header_deadline.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>

namespace httpd {

HeaderDeadline::HeaderDeadline(std::chrono::milliseconds limit)
    : limit_(limit), watcher_([this](std::stop_token stop) { watch(stop); }) {}

HeaderDeadline::~HeaderDeadline() {
    watcher_.request_stop();
    watcher_.join();
}

void HeaderDeadline::awaiting(int fd) {
    std::lock_guard lock(mutex_);
    since_[fd] = std::chrono::steady_clock::now();
}

void HeaderDeadline::settled(int fd) {
    std::lock_guard lock(mutex_);
    since_.erase(fd);
}

// Shutting the socket down (never closing it: the server still owns the
// descriptor) makes the server see the connection end and clean it up on its
// own thread. Done under the lock, so the descriptor cannot have been reused.
void HeaderDeadline::watch(std::stop_token stop) {
    std::mutex sleepMutex;
    std::condition_variable_any sleeper;
    const auto tick = std::max(std::chrono::milliseconds(50), limit_ / 8);
    while (!stop.stop_requested()) {
        {
            std::unique_lock sleepLock(sleepMutex);
            sleeper.wait_for(sleepLock, stop, tick, [] { return false; });
        }
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        for (auto it = since_.begin(); it != since_.end();) {
            if (now - it->second < limit_) {
                ++it;
                continue;
            }
            ::shutdown(it->first, SHUT_RDWR);
            it = since_.erase(it);
        }
    }
}

}  // namespace httpd
