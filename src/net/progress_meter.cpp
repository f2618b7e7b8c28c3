#include "net/progress_meter.hpp"

#include <algorithm>

namespace net {

void ProgressMeter::begin(Clock::time_point now, std::int64_t done) {
    start_ = now;
    done_ = done;
    moved_ = 0;
    lastReport_.reset();
}

void ProgressMeter::count(std::int64_t bytes, Clock::time_point now) {
    if (!start_) start_ = now;
    done_ += bytes;
    moved_ += bytes;
    average_.add(bytes, now);
}

std::optional<ProgressReading> ProgressMeter::poll(Clock::time_point now) {
    if (lastReport_ && now - *lastReport_ <= interval_) return std::nullopt;
    return report(now);
}

double ProgressMeter::percent() const {
    // An unknown (or nonsensical) total has no meaningful share, and the
    // quotient would not be a finite number a record could carry. More bytes
    // than announced is still all of it.
    if (total_ <= 0) return 0.0;
    return std::min(100.0, static_cast<double>(done_) / static_cast<double>(total_) * 100.0);
}

ProgressReading ProgressMeter::report(Clock::time_point now) {
    lastReport_ = now;
    ProgressReading r;
    r.done = done_;
    r.total = total_;
    r.percent = percent();
    const double seconds = start_ ? std::chrono::duration<double>(now - *start_).count() : 0.0;
    r.speed = seconds > 0 ? static_cast<double>(moved_) / seconds : 0.0;
    r.eta = total_ > 0 ? average_.secondsLeft(total_ - done_) : -1;
    return r;
}

ProgressReading ProgressMeter::waiting() const {
    ProgressReading r;
    r.done = done_;
    r.total = total_;
    r.percent = percent();
    return r;
}

}  // namespace net
