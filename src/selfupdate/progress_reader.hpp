// Throttled progress of the launcher download, fed as the body arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "net/progress_meter.hpp"
#include "selfupdate/progress.hpp"

namespace selfupdate {

using ProgressFn = std::function<void(const Progress&)>;

// Reports at most once per 80 ms while bytes arrive, and always at the end of
// the stream, so the last report carries the complete count.
struct progressReader {
    using Clock = net::ProgressMeter::Clock;
    static constexpr std::chrono::milliseconds kInterval{80};

    ProgressFn onProgress;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

    // The declared length, -1 when none was declared (the starting value).
    void setTotal(std::int64_t total) { meter_.setTotal(total); }
    std::int64_t total() const { return meter_.total(); }

    // `count` more bytes were delivered.
    void onRead(std::size_t count);
    // The stream has ended.
    void onEnd();

private:
    void report(const net::ProgressReading& reading) const;

    net::ProgressMeter meter_{-1, kInterval};
};

}  // namespace selfupdate
