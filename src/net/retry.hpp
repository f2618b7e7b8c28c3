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

// Statuses worth another try: 5xx, 408, and 429 when the server says when.
bool isTransientStatus(long status, const Response& response);
// The wait a "Retry-After" header asks for (seconds or an HTTP date).
std::optional<std::chrono::milliseconds> retryAfter(const Response& response);
// Failures of `perform` without an answer that a later attempt may not meet.
bool isTransientFailure(FailureKind kind);

// How an exchange of a transfer ended short of what it was for.
struct AttemptEnd {
    // The answer's head, when one came.
    const Response* answer = nullptr;
    // Whether the caller took that answer (its status was one it reads a body
    // for). An answer not taken is judged by its status alone; a taken one, or
    // none at all, by `failure`.
    bool taken = false;
    // Why `perform` ended without the whole answer; None when a taken answer
    // ended by itself, short of what was asked for.
    FailureKind failure = FailureKind::None;
    // The caller can use only the range it asked for, so the whole file (200)
    // in answer means the server does not serve ranges. A transfer that takes
    // the whole file from byte 0 instead leaves this false.
    bool rangesRequired = false;
};

enum class AttemptStep {
    Retry,     // a passing failure: another try on the schedule
    Fail,      // another try would end the same way
    FallBack,  // the server does not serve ranges: fetch the whole file instead
};

struct AttemptDecision {
    AttemptStep step = AttemptStep::Fail;
    std::optional<std::chrono::milliseconds> retryAfter;  // when the server named the wait of a retry
};

// The one mapping from an answer or a transport failure to what a transfer
// does next, shared by every transfer so that they all behave alike:
//   an answer not taken: 200 to a range that was required -> FallBack;
//     5xx, 408, 429 with Retry-After -> Retry (after the server's wait); else Fail;
//   no answer, or a taken one cut short: a transport failure -> Retry;
//     cancellation, our own sink's failure, a request that cannot work -> Fail;
//   a taken answer that ended early by itself -> Retry (the rest is asked again).
AttemptDecision decideAttempt(const AttemptEnd& end);

// How an attempt ended, as far as retrying is concerned.
struct AttemptOutcome {
    core::Status status;
    bool transient = false;                               // worth another try
    std::optional<std::chrono::milliseconds> retryAfter;  // the server named the wait
    bool progressed = false;                              // bytes moved before it failed

    static AttemptOutcome success() { return {}; }
    static AttemptOutcome permanent(core::Error error) { return {core::fail(std::move(error)), false, {}, false}; }
    // The failure `error`, retried or not as `decision` says (falling back
    // ends the attempts: the caller goes on another way).
    static AttemptOutcome decided(core::Error error, const AttemptDecision& decision, bool progressed = false) {
        const bool retry = decision.step == AttemptStep::Retry;
        return {core::fail(std::move(error)), retry, retry ? decision.retryAfter : std::nullopt, progressed};
    }
};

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
