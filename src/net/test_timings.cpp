/*
 * Overrides the network's time limits and retry schedule from environment variables when
 * kTestOverrides is set, and otherwise does nothing. Each group is read whole, changed where a
 * variable holds a usable number and stored back, so a retry loop already running keeps its
 * earlier schedule.
 */
#include "net/test_timings.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>

#include "build_info.hpp"
#include "net/retry.hpp"
#include "net/time_limits.hpp"

namespace net {
namespace {

std::optional<long long> millisecondsFrom(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    char* end = nullptr;
    const long long n = std::strtoll(value, &end, 10);
    // The whole text must be a positive number: "250" passes, while "250ms", "0" and "-5" leave
    // the setting alone.
    if (*end != '\0' || n <= 0) return std::nullopt;
    return n;
}

}  // namespace

void applyTestTimings() {
    if constexpr (build_info::kTestOverrides) {
        TimeLimits limits = timeLimits();
        if (auto ms = millisecondsFrom("TARVINE_TEST_CONNECT_LIMIT_MS")) limits.connect = std::chrono::milliseconds(*ms);
        if (auto ms = millisecondsFrom("TARVINE_TEST_STALL_LIMIT_MS")) limits.stall = std::chrono::milliseconds(*ms);
        if (auto ms = millisecondsFrom("TARVINE_TEST_QUERY_LIMIT_MS")) limits.query = std::chrono::milliseconds(*ms);
        setTimeLimits(limits);

        RetrySchedule schedule = retrySchedule();
        // One entry is enough, since retryTransfer repeats the last.
        if (auto ms = millisecondsFrom("TARVINE_TEST_RETRY_WAIT_MS")) schedule.waits = {std::chrono::milliseconds(*ms)};
        if (auto ms = millisecondsFrom("TARVINE_TEST_RETRY_WINDOW_MS")) schedule.window = std::chrono::milliseconds(*ms);
        setRetrySchedule(schedule);
    }
}

}  // namespace net
