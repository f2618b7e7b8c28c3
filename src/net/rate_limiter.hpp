// A bandwidth limit shared by every transfer that holds it: all parallel
// downloads together (or all uploads) stay under one rate, and the rate can
// change while they run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace net {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit RateLimiter(std::int64_t bytesPerSecond = 0) : rate_(bytesPerSecond > 0 ? bytesPerSecond : 0) {}
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // 0 (or less) lifts the limit. Waiting transfers take the new rate at once.
    void setRate(std::int64_t bytesPerSecond);
    std::int64_t rate() const;

    // Waits until `bytes` may pass. Each caller reserves its slot on one
    // shared time line, so the sum of all callers keeps to the rate. False
    // when `stop` was requested while waiting.
    bool acquire(std::size_t bytes, std::stop_token stop = {});

    // How much a sender should hand over in one piece at the current rate, at
    // most `wanted`: small pieces keep the flow smooth at low rates.
    std::size_t pieceSize(std::size_t wanted) const;

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::int64_t rate_;
    Clock::time_point next_{};       // where the shared time line is booked up to
    std::uint64_t generation_ = 0;   // bumped by setRate
};

}  // namespace net
