// SHA-256 of build archives on disk, among them one still being written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "crypto/file_digest.hpp"
#include "crypto/sha256.hpp"
#include "core/error.hpp"

namespace updater {

using crypto::Sha256;

using crypto::hashFile;

// Hashes a file from its first byte on a thread of its own while another
// thread appends to it, reading back only what the writer has declared
// written. The digest is of the file's bytes, exactly as a second pass would
// see them. The thread runs at low priority, so it uses the time the transfer
// leaves idle and never slows it; finish() hashes whatever is left.
class FollowingHasher {
public:
    // Starts at once on the first `available` bytes already in the file.
    FollowingHasher(const std::string& path, std::int64_t available);
    ~FollowingHasher();
    FollowingHasher(const FollowingHasher&) = delete;
    FollowingHasher& operator=(const FollowingHasher&) = delete;

    // The first `available` bytes of the file are written and stay as they are.
    void advance(std::int64_t available);
    // Nothing more comes: the digest of the first `available` bytes (as last
    // advanced) as 64 lower-case hexadecimal digits, or the open or read
    // error. Call once, from the thread that advances.
    core::Result<std::string> finish();

private:
    void run(std::stop_token stop);

    std::string path_;
    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::int64_t available_ = 0;  // guarded by mutex_
    std::atomic<bool> handOver_{false};
    // Owned by the thread while it runs, by finish() after it has joined.
    Sha256 digest_;
    std::int64_t hashed_ = 0;
    std::vector<char> buffer_;
    std::optional<core::Error> error_;
    std::jthread thread_;  // last: stopped and joined before the rest goes
};

// Whether two hexadecimal digests name the same bytes (letter case ignored).
bool sameDigest(std::string_view expected, std::string_view actual);
// A digest as the server may spell it, in the lower case our names use.
std::string lowerHex(std::string digest);

}  // namespace updater
