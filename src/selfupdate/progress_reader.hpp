// Throttled progress of the launcher download, fed as the body arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "selfupdate/progress.hpp"

namespace selfupdate {

using ProgressFn = std::function<void(const Progress&)>;

// Reports at most once per 80 ms while bytes arrive, and always at the end of
// the stream, so the last report carries the complete count.
struct progressReader {
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{80};

    std::int64_t total = -1;  // declared length, -1 when none
    ProgressFn onProgress;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

    std::int64_t written = 0;
    std::optional<Clock::time_point> lastEmit;  // none yet: the first read reports

    // `count` more bytes were delivered.
    void onRead(std::size_t count);
    // The stream has ended.
    void onEnd();

private:
    void report(Clock::time_point at);
};

}  // namespace selfupdate
