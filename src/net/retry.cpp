#include "net/retry.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

namespace net {
namespace {

std::mutex scheduleMutex;
RetrySchedule currentSchedule;  // guarded by scheduleMutex

using Clock = std::chrono::steady_clock;

std::int64_t secondsRoundedUp(Clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // Rounds up so that a running wait does not show 0 early: 1 to 1000 ms give 1, 1001 ms gives
    // 2.
    return ms <= 0 ? 0 : (ms + 999) / 1000;
}

}  // namespace

RetrySchedule retrySchedule() {
    std::lock_guard lock(scheduleMutex);
    return currentSchedule;
}

void setRetrySchedule(const RetrySchedule& schedule) {
    std::lock_guard lock(scheduleMutex);
    currentSchedule = schedule;
}

std::optional<std::chrono::milliseconds> retryAfter(const Response& response) {
    const std::string* value = response.header("retry-after");
    if (!value || value->empty()) return std::nullopt;
    const std::string& text = *value;
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        long long seconds = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // Digits too large for long long yield no wait; a number that fits is cut to a day, so
        // 100000 becomes 86400.
        if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return std::chrono::seconds(std::min<long long>(seconds, 24 * 3600));
    }
    // An HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT".
    std::tm when{};
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &when);
    if (!end || *end != '\0') return std::nullopt;
    const std::time_t at = ::timegm(&when);
    const std::time_t now = std::time(nullptr);
    return std::chrono::seconds(at > now ? at - now : 0);
}

bool isTransientStatus(long status, const Response& response) {
    if (status >= 500 && status <= 599) return true;
    if (status == 408) return true;
    // Too many requests: only a server that says when to come back is asked again.
    if (status == 429) return retryAfter(response).has_value();
    return false;
}

bool isTransientFailure(FailureKind kind) { return kind == FailureKind::Transport; }

AttemptDecision decideAttempt(const AttemptEnd& end) {
    if (end.answer && !end.taken) {
        const long status = end.answer->status;
        if (end.rangesRequired && status == 200) return {AttemptStep::FallBack, std::nullopt};
        if (isTransientStatus(status, *end.answer)) return {AttemptStep::Retry, retryAfter(*end.answer)};
        return {AttemptStep::Fail, std::nullopt};
    }
    if (isTransientFailure(end.failure)) return {AttemptStep::Retry, std::nullopt};
    // An answer that ended before what was asked of it: the server may give
    // the rest to the next request.
    if (end.answer && end.failure == FailureKind::None) return {AttemptStep::Retry, std::nullopt};
    return {AttemptStep::Fail, std::nullopt};
}

void RetryWake::wake() {
    std::lock_guard lock(mutex_);
    ++generation_;
    woken_.notify_all();
}

bool RetryWake::wait(std::chrono::milliseconds length, std::stop_token stop,
                     const std::function<void(std::int64_t)>& tick) {
    std::unique_lock lock(mutex_);
    const std::uint64_t generation = generation_;
    const auto end = Clock::now() + length;
    while (true) {
        const auto now = Clock::now();
        if (now >= end) return !stop.stop_requested();
        const std::int64_t left = secondsRoundedUp(end - now);
        if (tick) {
            // Unlocked so that tick may itself call wake() and a slow tick does not block other
            // callers. A wake in this gap is not lost: the generation was read before the loop, so
            // the predicate already holds when the wait begins.
            lock.unlock();
            tick(left);
            lock.lock();
        }
        // Wake at the next whole second of what is left, to tick again.
        const auto nextTick = end - std::chrono::seconds(left - 1);
        // With 2.5 s to go, left is 3 and nextTick lies 2 s before the end, so this sleeps half a
        // second. Under a millisecond left is 0 and nextTick falls past the end, hence the min.
        const bool woken =
            woken_.wait_until(lock, stop, std::min(nextTick, end), [&] { return generation_ != generation; });
        // Tested before woken, so a stop wins when both arrive together.
        if (stop.stop_requested()) return false;
        if (woken) return true;
    }
}

core::Status retryTransfer(std::stop_token stop, RetryWake& wake, const std::function<AttemptOutcome()>& attempt,
                           const std::function<void(std::int64_t)>& onWait, const RetrySchedule& schedule) {
    std::size_t failures = 0;
    std::optional<Clock::time_point> firstFailure;
    while (true) {
        AttemptOutcome outcome = attempt();
        if (outcome.status) return {};
        if (!outcome.transient || stop.stop_requested()) return outcome.status;

        // A connection that carried data before it broke starts a fresh run:
        // a long transfer over a flaky line keeps going as long as it advances.
        const auto now = Clock::now();
        if (outcome.progressed || !firstFailure) {
            failures = 0;
            firstFailure = now;
        }
        // By default failures 0 waits 1 s, 1 waits 2 s, and from 5 on the 30 s entry repeats. The
        // empty case is split off because size() - 1 would wrap around.
        std::chrono::milliseconds pause =
            schedule.waits.empty() ? std::chrono::milliseconds(0)
                                   : schedule.waits[std::min(failures, schedule.waits.size() - 1)];
        if (outcome.retryAfter) pause = std::max(pause, *outcome.retryAfter);
        ++failures;
        // The coming pause counts too: 9 min 50 s into a 10 min window, a 30 s pause means giving
        // up now instead of after the wait.
        if (now + pause - *firstFailure > schedule.window) return outcome.status;

        const bool waited = wake.wait(pause, stop, onWait);
        if (onWait) onWait(0);
        if (!waited) return core::fail(core::canceled());
    }
}

}  // namespace net
