#include "updater/digest.hpp"

#include <cctype>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#elif defined(__APPLE__)
#include <pthread/qos.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "updater/file_ops.hpp"

namespace updater {

namespace {

// Feeds bytes [from, to) of the open file to `digest`, or stops early when
// `stopEarly` says so between reads. Returns where it got to.
template <class StopEarly>
core::Result<std::int64_t> hashRange(int fd, const std::string& path, std::int64_t from, std::int64_t to,
                                     Sha256& digest, std::vector<char>& buffer, StopEarly stopEarly) {
    while (from < to && !stopEarly()) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(to - from, buffer.size()));
        ssize_t n = ::pread(fd, buffer.data(), want, from);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return core::fail(systemError("read", path));
        if (n == 0) {
            errno = EIO;  // the file is shorter than what was written to it
            return core::fail(systemError("read", path));
        }
        digest.update(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
        from += n;
    }
    return from;
}

// The hashing thread wakes for this much new data, or for the end.
constexpr std::int64_t kFollowStep = 1 << 20;

// The follower is a bonus: it should take only what the transfer leaves idle.
void yieldToOtherWork() {
#if defined(__linux__)
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
#elif defined(__APPLE__)
    ::pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#endif
}

}  // namespace

FollowingHasher::FollowingHasher(const std::string& path, std::int64_t available)
    : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), available_(available), buffer_(1 << 20) {
    if (fd_ < 0) {
        error_ = systemError("open", path);
        return;
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

FollowingHasher::~FollowingHasher() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
}

void FollowingHasher::advance(std::int64_t available) {
    {
        std::lock_guard lock(mutex_);
        available_ = available;
    }
    changed_.notify_one();
}

core::Result<std::string> FollowingHasher::finish() {
    // The follower stops where it is and leaves the rest to this thread, which
    // runs at full priority: what it did not get to is hashed now.
    {
        std::lock_guard lock(mutex_);  // the thread checks the flag under the lock before it sleeps
        handOver_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable()) thread_.join();
    if (error_) return core::fail(*error_);
    std::int64_t target = 0;
    {
        std::lock_guard lock(mutex_);
        target = available_;
    }
    auto end = hashRange(fd_, path_, hashed_, target, digest_, buffer_, [] { return false; });
    if (!end) return core::fail(end.error());
    return digest_.finishHex();
}

void FollowingHasher::run(std::stop_token stop) {
    yieldToOtherWork();
    while (true) {
        std::int64_t target = 0;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, stop, [&] { return handOver_ || available_ - hashed_ >= kFollowStep; });
            if (stop.stop_requested() || handOver_) return;
            target = available_;
        }
        auto end = hashRange(fd_, path_, hashed_, target, digest_, buffer_, [this] { return handOver_.load(); });
        if (!end) {
            error_ = end.error();
            return;
        }
        hashed_ = *end;
    }
}

std::string lowerHex(std::string digest) {
    for (auto& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return digest;
}

bool sameDigest(std::string_view expected, std::string_view actual) {
    if (expected.size() != actual.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(expected[i]) != lower(actual[i])) return false;
    }
    return true;
}

}  // namespace updater
