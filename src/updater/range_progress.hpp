// The "downloading" records of several ranges fetched at once: one meter
// told of a byte counter the transfers share, and the wait of each worker
// before its next try, so that a record made while one waits says when the
// transfer moves again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "net/progress_meter.hpp"
#include "updater/extract.hpp"

namespace updater {

class RangeProgress {
public:
    // `counted` is what the records count: the meter is told of what it
    // gained since this was made. `workers` is how many may wait at once.
    RangeProgress(const ProgressCallback& onProgress, net::ProgressMeter& meter,
                  const std::atomic<std::uint64_t>& counted, std::size_t workers);

    // Sends a record when one is due (at most every 100 ms), or now when
    // `force`: a wait began, ticked or ended, or the transfer is over.
    void report(bool force);
    // report(false), in a form a sink can hold while it receives.
    const std::function<void()>& tick() const { return tick_; }
    // Worker `worker` waits `secondsLeft` more before its next try; 0 when the wait ends.
    void waiting(std::size_t worker, std::int64_t secondsLeft);
    // Adds `bytes` to what the meter announces.
    void announce(std::uint64_t bytes);

private:
    const ProgressCallback& onProgress_;
    const std::atomic<std::uint64_t>& counted_;
    const std::int64_t base_;      // the meter's count when this began
    std::mutex mutex_;
    net::ProgressMeter& meter_;    // guarded by mutex_
    std::vector<std::int64_t> waits_;  // guarded by mutex_; seconds until each worker's next try, 0 while it is not waiting
    std::function<void()> tick_;
};

}  // namespace updater
