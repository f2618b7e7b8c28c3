// How far a transfer has come, told the same way by every transfer: it
// counts the bytes, spaces the reports out, and gives the share done, the
// speed and the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "net/rate_average.hpp"

namespace net {

struct ProgressReading {
    std::int64_t done = 0;   // bytes held so far, those of earlier runs included
    std::int64_t total = 0;  // as announced; 0 or less when unknown
    double percent = 0;      // done / total x 100, never above 100; 0 while the total is unknown
    double speed = 0;        // bytes of this run per second since it began; 0 before any time has passed
    std::int64_t eta = -1;   // whole seconds left at the smoothed rate; -1 while unknown
};

// Not synchronised: connections that share one meter share a lock around it.
class ProgressMeter {
public:
    using Clock = std::chrono::steady_clock;
    // At most ten reports a second, whatever the line speed: the page has no
    // use for more.
    static constexpr std::chrono::milliseconds kInterval{100};

    explicit ProgressMeter(std::int64_t total = 0, std::chrono::milliseconds interval = kInterval)
        : interval_(interval), total_(total) {}

    // A run begins at `now` with `done` bytes already held. They count toward
    // the share done but not toward the speed, which would otherwise start far
    // above the line's right after a resume. The next count reports at once.
    // The smoothed rate carries over from an earlier run: a caller that waited
    // in between says so with resume().
    void begin(Clock::time_point now, std::int64_t done = 0);
    // The transfer goes on after a pause or a wait for the next try: the time
    // in between is not a rate of zero.
    void resume(Clock::time_point now) { average_.resume(now); }
    void setTotal(std::int64_t total) { total_ = total; }
    // What is held, where the transfer knows it better than the sum of its
    // counts (pieces over several connections, a file started over).
    void setDone(std::int64_t done) { done_ = done; }

    // `bytes` more have moved by `now`. Without begin() the run begins with
    // the first count.
    void count(std::int64_t bytes, Clock::time_point now);
    // A reading when one is due: the first of a run, then whenever more than
    // the interval has passed since the last one (exactly the interval is not more).
    std::optional<ProgressReading> poll(Clock::time_point now);
    // count(), then poll().
    std::optional<ProgressReading> add(std::int64_t bytes, Clock::time_point now) {
        count(bytes, now);
        return poll(now);
    }
    // A reading whatever the time since the last (the end of a stream, the
    // last record of a transfer); the next one is due an interval after it.
    ProgressReading report(Clock::time_point now);
    // While a transfer waits for its next try nothing moves: no speed and no
    // time left. Such a reading is not spaced out and holds no other back.
    ProgressReading waiting() const;

    std::int64_t done() const { return done_; }
    std::int64_t total() const { return total_; }

private:
    double percent() const;

    std::chrono::milliseconds interval_;
    std::int64_t total_;
    std::int64_t done_ = 0;
    std::int64_t moved_ = 0;                   // bytes of this run: the speed's
    std::optional<Clock::time_point> start_;   // of this run
    std::optional<Clock::time_point> lastReport_;
    RateAverage average_;
};

}  // namespace net
