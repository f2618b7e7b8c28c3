// A transfer's rate smoothed over a few seconds, and the time left from it.
// The raw rate of the last 100 ms swings too much to tell a player anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace net {

class RateAverage {
public:
    using Clock = std::chrono::steady_clock;

    // `timeConstant`: how quickly older samples fade (an exponential moving average).
    explicit RateAverage(std::chrono::milliseconds timeConstant = std::chrono::seconds(3))
        : tau_(std::chrono::duration<double>(timeConstant).count()) {}

    // `bytes` more have moved by `now`.
    void add(std::int64_t bytes, Clock::time_point now);
    // The transfer goes on after a pause or a wait for a retry: the time in
    // between is not counted as a rate of zero.
    void resume(Clock::time_point now);

    // Bytes per second, once at least a second of transfer has been seen.
    std::optional<double> rate() const;
    // Whole seconds to move `remaining` bytes at the smoothed rate; -1 while unknown.
    std::int64_t secondsLeft(std::int64_t remaining) const;

private:
    double tau_;
    std::optional<Clock::time_point> last_;  // when the pending bytes began to count
    std::int64_t pending_ = 0;               // bytes since last_, folded in every 200 ms
    double average_ = 0;
    double observed_ = 0;                    // seconds of transfer folded in so far
};

}  // namespace net
