#include "httpd/refuser.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace httpd {

Refuser::Refuser(Timing timing)
    : timing_(timing),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this](std::stop_token stop) { serve(stop); }) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
}

Refuser::~Refuser() {
    thread_.request_stop();
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    releaseAll();
    ::close(wake_);
    ::close(epoll_);
}

void Refuser::take(int fd, std::string response, std::function<void()> giveBack) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        held_.push_back(Held{fd, std::move(response), 0, now, now, std::move(giveBack)});
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLET;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

void Refuser::releaseAll() {
    std::list<Held> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(held_);
    }
    for (auto& h : all) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, h.fd, nullptr);
        h.giveBack();
    }
}

bool Refuser::advance(Held& held, std::chrono::steady_clock::time_point now) {
    while (held.written < held.response.size()) {
        const ssize_t n = ::send(held.fd, held.response.data() + held.written, held.response.size() - held.written,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            held.written += static_cast<std::size_t>(n);
            if (held.written == held.response.size()) ::shutdown(held.fd, SHUT_WR);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;  // the client is gone
    }
    static thread_local std::vector<char> scratch(64 << 10);
    for (;;) {
        const ssize_t n = ::recv(held.fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n > 0) {
            held.lastHeard = now;
            continue;
        }
        if (n == 0) return false;  // the client has finished
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;
    }
    if (now - held.started >= timing_.bound) return false;
    return held.written < held.response.size() || now - held.lastHeard < timing_.quiet;
}

void Refuser::serve(std::stop_token stop) {
    std::array<epoll_event, 64> events{};
    while (!stop.stop_requested()) {
        ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
        std::uint64_t drained = 0;
        (void)!::read(wake_, &drained, sizeof drained);
        // Few connections are ever refused at once: walking them all on each
        // wake-up keeps the time-outs simple.
        const auto now = std::chrono::steady_clock::now();
        std::list<Held> finished;
        {
            std::lock_guard lock(mutex_);
            for (auto it = held_.begin(); it != held_.end();) {
                if (advance(*it, now)) {
                    ++it;
                    continue;
                }
                ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->fd, nullptr);
                auto next = std::next(it);
                finished.splice(finished.end(), held_, it);
                it = next;
            }
        }
        for (auto& h : finished) h.giveBack();
    }
}

std::string closingAnswer(int status, std::string_view reason, std::string_view body) {
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    answer += body;
    return answer;
}

}  // namespace httpd
