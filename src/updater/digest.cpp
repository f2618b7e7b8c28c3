#include "updater/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "updater/file_ops.hpp"

namespace updater {

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("cannot initialise SHA-256");
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(std::span<const char> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->ctx, digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

core::Result<std::string> hashFile(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return core::fail(systemError("open", path));
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 digest;
    std::vector<char> buffer(1 << 20);
    while (true) {
        ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::fail(systemError("read", path));
        }
        if (n == 0) break;
        digest.update(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
    }
    return digest.finishHex();
}

namespace {
// The hashing thread wakes for this much new data, or for the end.
constexpr std::int64_t kFollowStep = 1 << 20;
}  // namespace

FollowingHasher::FollowingHasher(const std::string& path, std::int64_t available)
    : path_(path), available_(available) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        outcome_ = core::fail(systemError("open", path));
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
    std::unique_lock lock(mutex_);
    final_ = true;
    changed_.notify_one();
    changed_.wait(lock, [this] { return outcome_.has_value(); });
    return *outcome_;
}

void FollowingHasher::run(std::stop_token stop) {
    Sha256 digest;
    std::vector<char> buffer(1 << 20);
    std::int64_t hashed = 0;
    while (true) {
        std::int64_t target = 0;
        bool last = false;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, stop, [&] { return final_ || available_ - hashed >= kFollowStep; });
            if (stop.stop_requested()) return;
            target = available_;
            last = final_;
        }
        while (hashed < target) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(target - hashed, buffer.size()));
            ssize_t n = ::pread(fd_, buffer.data(), want, hashed);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = EIO;  // the file became shorter than what was written to it
                std::lock_guard lock(mutex_);
                outcome_ = core::fail(systemError("read", path_));
                changed_.notify_all();
                return;
            }
            digest.update(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
            hashed += n;
        }
        if (last) {
            std::lock_guard lock(mutex_);
            outcome_ = digest.finishHex();
            changed_.notify_all();
            return;
        }
    }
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
