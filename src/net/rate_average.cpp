#include "net/rate_average.hpp"

#include <cmath>

namespace net {
namespace {

// Samples are folded in at this spacing: single chunks arrive far more often
// and in uneven sizes.
constexpr double kSampleSeconds = 0.2;
constexpr double kWarmUpSeconds = 1.0;

}  // namespace

void RateAverage::add(std::int64_t bytes, Clock::time_point now) {
    if (!last_) {
        last_ = now;
        pending_ = bytes;
        return;
    }
    pending_ += bytes;
    const double dt = std::chrono::duration<double>(now - *last_).count();
    if (dt < kSampleSeconds) return;
    const double sample = static_cast<double>(pending_) / dt;
    // The first samples set the level instead of climbing to it from zero.
    const double weight = observed_ == 0 ? 1.0 : 1.0 - std::exp(-dt / tau_);
    average_ += weight * (sample - average_);
    observed_ += dt;
    last_ = now;
    pending_ = 0;
}

void RateAverage::resume(Clock::time_point now) {
    last_ = now;
    pending_ = 0;
}

std::optional<double> RateAverage::rate() const {
    if (observed_ < kWarmUpSeconds || average_ <= 0) return std::nullopt;
    return average_;
}

std::int64_t RateAverage::secondsLeft(std::int64_t remaining) const {
    const auto r = rate();
    if (!r) return -1;
    if (remaining <= 0) return 0;
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(remaining) / *r));
}

}  // namespace net
