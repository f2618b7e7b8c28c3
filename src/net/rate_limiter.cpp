#include "net/rate_limiter.hpp"

#include <algorithm>

namespace net {
namespace {

// A reservation is released this much before its slot ends, so a caller does
// not sleep away the time its own bytes take to travel.
constexpr auto kAllowance = std::chrono::milliseconds(20);

}  // namespace

void RateLimiter::setRate(std::int64_t bytesPerSecond) {
    std::lock_guard lock(mutex_);
    rate_ = bytesPerSecond > 0 ? bytesPerSecond : 0;
    next_ = Clock::now();
    ++generation_;
    changed_.notify_all();
}

std::int64_t RateLimiter::rate() const {
    std::lock_guard lock(mutex_);
    return rate_;
}

bool RateLimiter::acquire(std::size_t bytes, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (true) {
        if (rate_ == 0) return !stop.stop_requested();
        const auto now = Clock::now();
        // Time nobody used is not saved up: a burst after a quiet spell would
        // break the limit.
        if (next_ < now) next_ = now;
        next_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            static_cast<double>(bytes) / static_cast<double>(rate_)));
        const auto releaseAt = next_ - kAllowance;
        const std::uint64_t generation = generation_;
        const bool changed = changed_.wait_until(lock, stop, releaseAt, [&] { return generation_ != generation; });
        if (stop.stop_requested()) return false;
        // A new rate throws every reservation away: book again at the new one.
        if (changed) continue;
        return true;
    }
}

std::size_t RateLimiter::pieceSize(std::size_t wanted) const {
    std::lock_guard lock(mutex_);
    if (rate_ == 0) return wanted;
    // About a tenth of a second's worth, never below a useful packet train.
    const auto tenth = static_cast<std::size_t>(std::max<std::int64_t>(rate_ / 10, 16 * 1024));
    return std::min(wanted, tenth);
}

}  // namespace net
