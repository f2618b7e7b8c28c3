// Retrying transfers that failed for a passing reason: a dropped or refused
// connection, a stall, a server that is busy for a moment. Shared by every
// transfer (download, range fetcher, upload) so they all behave alike.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/error.hpp"
#include "net/http_client.hpp"

namespace net {

struct RetrySchedule {
    // Waits before the first, second, ... retry; the last one repeats.
    std::vector<std::chrono::milliseconds> waits{std::chrono::seconds(1),  std::chrono::seconds(2),
                                                 std::chrono::seconds(4),  std::chrono::seconds(8),
                                                 std::chrono::seconds(16), std::chrono::seconds(30)};
    // How long a run of failures may go on before the transfer gives up.
    std::chrono::milliseconds window{std::chrono::minutes(10)};
};

// The process-wide schedule. Tests shorten it; the launcher never changes it.
RetrySchedule retrySchedule();
void setRetrySchedule(const RetrySchedule& schedule);

// How an attempt ended, as far as retrying is concerned.
struct AttemptOutcome {
    core::Status status;
    bool transient = false;                               // worth another try
    std::optional<std::chrono::milliseconds> retryAfter;  // the server named the wait
    bool progressed = false;                              // bytes moved before it failed

    static AttemptOutcome success() { return {}; }
    static AttemptOutcome permanent(core::Error error) { return {core::fail(std::move(error)), false, {}, false}; }
};

// Statuses worth another try: 5xx, 408, and 429 when the server says when.
bool isTransientStatus(long status, const Response& response);
// The wait a "Retry-After" header asks for (seconds or an HTTP date).
std::optional<std::chrono::milliseconds> retryAfter(const Response& response);
// Failures of `perform` without an answer that a later attempt may not meet.
bool isTransientFailure(FailureKind kind);

// Lets the user cut a wait short ("Retry now"). Only waits already under way
// are woken; a press while nothing waits changes nothing later.
class RetryWake {
public:
    void wake();
    // Waits `length`, or until woken or stopped. Calls `tick` with the whole
    // seconds left (rounded up) at the start and at every second. False when stopped.
    bool wait(std::chrono::milliseconds length, std::stop_token stop,
              const std::function<void(std::int64_t secondsLeft)>& tick);

private:
    std::mutex mutex_;
    std::condition_variable_any woken_;
    std::uint64_t generation_ = 0;
};

// Runs `attempt` until it succeeds, fails permanently, is stopped, or failures
// have gone on for the schedule's window. The waits follow the schedule (or
// the server's Retry-After when longer) and restart from the first after an
// attempt that moved bytes. `onWait` sees the seconds left of each wait, and 0
// when it ends. Returns the last attempt's error, or "context canceled" when
// stopped during a wait.
core::Status retryTransfer(std::stop_token stop, RetryWake& wake, const std::function<AttemptOutcome()>& attempt,
                           const std::function<void(std::int64_t secondsLeft)>& onWait,
                           const RetrySchedule& schedule = retrySchedule());

}  // namespace net
