// Bytes of a body over the current window of time, to tell a slow upload.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace distserver {

// An upload slower than this over a whole window is refused: a client that
// sends a byte now and then must not hold a staged file and a connection
// for as long as it likes.
inline constexpr std::uint64_t kMinUploadBytesPerSecond = 1024;
inline constexpr auto kUploadRateWindow = std::chrono::seconds(20);

class UploadRate {
public:
    // False when the window just closed held too few bytes.
    bool count(std::size_t bytes) {
        const auto now = std::chrono::steady_clock::now();
        windowBytes_ += bytes;
        if (now - windowStart_ < kUploadRateWindow) return true;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - windowStart_).count();
        if (windowBytes_ < kMinUploadBytesPerSecond * static_cast<std::uint64_t>(seconds)) return false;
        windowStart_ = now;
        windowBytes_ = 0;
        return true;
    }

private:
    std::chrono::steady_clock::time_point windowStart_ = std::chrono::steady_clock::now();
    std::uint64_t windowBytes_ = 0;
};

}  // namespace distserver
