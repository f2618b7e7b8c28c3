#include "updater/range_progress.hpp"

#include <chrono>
#include <optional>

namespace updater {

RangeProgress::RangeProgress(const ProgressCallback& onProgress, net::ProgressMeter& meter,
                             const std::atomic<std::uint64_t>& counted, std::size_t workers)
    : onProgress_(onProgress), counted_(counted), base_(meter.done()), meter_(meter), waits_(workers, 0),
      tick_([this] { report(false); }) {}

void RangeProgress::report(bool force) {
    if (!onProgress_) return;
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    meter_.count(base_ + static_cast<std::int64_t>(counted_.load(std::memory_order_relaxed)) - meter_.done(), now);
    const auto reading = force ? std::optional(meter_.report(now)) : meter_.poll(now);
    if (!reading) return;
    // The soonest try tells the player when the transfer moves again.
    std::int64_t retryIn = 0;
    for (const std::int64_t w : waits_)
        if (w > 0 && (retryIn == 0 || w < retryIn)) retryIn = w;
    onProgress_(progressRecord("downloading", retryIn > 0 ? meter_.waiting() : *reading, retryIn));
}

void RangeProgress::waiting(std::size_t worker, std::int64_t secondsLeft) {
    if (!onProgress_) return;
    {
        std::lock_guard lock(mutex_);
        if (secondsLeft == 0) meter_.resume(std::chrono::steady_clock::now());
        waits_[worker] = secondsLeft;
    }
    report(true);
}

void RangeProgress::announce(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    meter_.setTotal(meter_.total() + static_cast<std::int64_t>(bytes));
}

}  // namespace updater
