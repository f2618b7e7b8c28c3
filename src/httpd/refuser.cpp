/*
 * One thread polls a wake pipe and the held connections, and takes each through sending its
 * answer, ending the write side and discarding input until advance() reports it done. take() adds
 * connections from other threads; the list is shared under mutex_, and a byte in the pipe ends the
 * poll early. Destruction joins the thread before it gives back what is left and closes the pipe.
 */
#include "httpd/refuser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace httpd {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int kSendFlags = MSG_DONTWAIT;  // the servers ignore SIGPIPE there
#endif

}  // namespace

// Both ends are non-blocking: serve() reads until the pipe is empty, and wakeUp() must not hang on
// a full one. Returning `ends` lets this run as the initialiser of wake_.
int* Refuser::makeWakePipe(int* ends) {
    if (::pipe(ends) == 0)
        for (int i = 0; i < 2; ++i) {
            ::fcntl(ends[i], F_SETFD, FD_CLOEXEC);
            ::fcntl(ends[i], F_SETFL, O_NONBLOCK);
        }
    return ends;
}

Refuser::Refuser(Timing timing)
    : timing_(timing), wake_(makeWakePipe(wakeEnds_)), thread_([this](std::stop_token stop) { serve(stop); }) {}

Refuser::~Refuser() {
    // The stop is requested before the wake-up, so the woken thread finds it set.
    thread_.request_stop();
    wakeUp();
    thread_.join();
    releaseAll();
    ::close(wakeEnds_[0]);
    ::close(wakeEnds_[1]);
}

// A failed write to a full pipe loses nothing, since the bytes already there wake the thread.
void Refuser::wakeUp() {
    const char one = 1;
    (void)!::write(wakeEnds_[1], &one, 1);
}

void Refuser::take(int fd, std::string response, std::function<void()> giveBack) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        held_.push_back(Held{fd, std::move(response), 0, now, now, std::move(giveBack)});
    }
    wakeUp();
}

void Refuser::releaseAll() {
    std::list<Held> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(held_);
    }
    // Run without the mutex, on entries no other thread can reach any more.
    for (auto& h : all) h.giveBack();
}

bool Refuser::advance(Held& held, std::chrono::steady_clock::time_point now) {
    while (held.written < held.response.size()) {
        const ssize_t n = ::send(held.fd, held.response.data() + held.written, held.response.size() - held.written,
                                 kSendFlags);
        if (n > 0) {
            held.written += static_cast<std::size_t>(n);
            // Tells the client the answer is complete while its remaining body can still be read.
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
    // Silence counts only once the answer is fully written; by default 2000 ms without a byte then
    // ends it, and the 30000 ms bound applies in either phase.
    return held.written < held.response.size() || now - held.lastHeard < timing_.quiet;
}

void Refuser::serve(std::stop_token stop) {
    std::vector<pollfd> watched;
    while (!stop.stop_requested()) {
        // Few connections are ever refused at once: polling them all on each
        // round keeps the time-outs simple.
        watched.assign(1, pollfd{wakeEnds_[0], POLLIN, 0});
        {
            std::lock_guard lock(mutex_);
            // POLLOUT is asked for only while bytes are unsent; a writable socket would otherwise
            // end every poll at once.
            for (const auto& h : held_)
                watched.push_back({h.fd, static_cast<short>(POLLIN | (h.written < h.response.size() ? POLLOUT : 0)), 0});
        }
        ::poll(watched.data(), watched.size(), 100);
        char drained[64];
        while (::read(wakeEnds_[0], drained, sizeof drained) > 0) {
        }
        const auto now = std::chrono::steady_clock::now();
        // Given back under the lock, so that once releaseAll() has run no
        // connection is still on its way back (the server may then stop).
        std::lock_guard lock(mutex_);
        for (auto it = held_.begin(); it != held_.end();) {
            if (advance(*it, now)) {
                ++it;
                continue;
            }
            // The mutex is held here, so giveBack must not call take() or releaseAll().
            it->giveBack();
            it = held_.erase(it);
        }
    }
}

std::string closingAnswer(int status, std::string_view reason, std::string_view body, std::string_view extraHeaders) {
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n" + std::string(extraHeaders) +
                         "\r\n";
    answer += body;
    return answer;
}

}  // namespace httpd
