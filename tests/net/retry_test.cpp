// The retry policy shared by every transfer: which failures are worth another
// try, the waits between tries, and cutting a wait short.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "net/retry.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The header goes straight into the map under its lower-case name, and is left out entirely when
// no value is given.
net::Response answerWith(long status, std::optional<std::string> retryAfter = std::nullopt) {
    net::Response r;
    r.status = status;
    if (retryAfter) r.headers["retry-after"] = *retryAfter;
    return r;
}

// Each listed 5xx status is worth another try with or without Retry-After, and so is 408. A 429
// counts only with a usable wait: "3" qualifies, while "soon" or no header does not. The other
// statuses listed would not get better by repeating.
TEST(RetryPolicy, WhichStatusesAreWorthAnotherTry) {
    struct Case {
        long status;
        std::optional<std::string> retryAfter;
        bool transient;
    };
    const Case cases[] = {
        {500, {}, true},  {502, {}, true},  {503, {}, true},      {503, "7", true}, {599, {}, true},
        {408, {}, true},  {429, "3", true}, {429, {}, false},     {429, "soon", false},
        {400, {}, false}, {401, {}, false}, {403, {}, false},     {404, {}, false}, {410, {}, false},
        {416, {}, false}, {413, {}, false}, {200, {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(net::isTransientStatus(c.status, answerWith(c.status, c.retryAfter)), c.transient)
            << c.status << " " << c.retryAfter.value_or("-");
    }
}

TEST(RetryPolicy, RetryAfterInSecondsOrAsADate) {
    // Zero is a real answer, "try at once", and differs from nullopt, which means that the server
    // named no usable wait.
    EXPECT_EQ(net::retryAfter(answerWith(503, "0")), 0ms);
    EXPECT_EQ(net::retryAfter(answerWith(503, "120")), 120s);
    EXPECT_EQ(net::retryAfter(answerWith(503)), std::nullopt);
    EXPECT_EQ(net::retryAfter(answerWith(503, "")), std::nullopt);
    // Signs and fractions are refused, not rounded or cut to 1.
    EXPECT_EQ(net::retryAfter(answerWith(503, "-3")), std::nullopt);
    EXPECT_EQ(net::retryAfter(answerWith(503, "1.5")), std::nullopt);
    // A date in the past asks for no wait; one in the future for the time until it.
    EXPECT_EQ(net::retryAfter(answerWith(503, "Sun, 06 Nov 1994 08:49:37 GMT")), 0ms);
    const auto later = net::retryAfter(answerWith(503, "Fri, 01 Jan 2100 00:00:00 GMT"));
    ASSERT_TRUE(later.has_value());
    // The exact value depends on the day the test runs, so only a loose bound of one year is
    // checked.
    EXPECT_GT(*later, std::chrono::hours(24 * 365));
}

TEST(RetryPolicy, FailuresWithoutAnAnswer) {
    // Only trouble on the connection may pass by itself. A cancelled transfer, a refusing sink or
    // a bad request would end the same way again.
    EXPECT_TRUE(net::isTransientFailure(net::FailureKind::Transport));
    for (auto kind : {net::FailureKind::None, net::FailureKind::Canceled, net::FailureKind::Sink, net::FailureKind::Request})
        EXPECT_FALSE(net::isTransientFailure(kind));
}

TEST(RetryPolicy, OneDecisionForEveryTransfer) {
    using net::AttemptStep;
    using net::FailureKind;
    const net::Response ok = answerWith(200), partial = answerWith(206), busy = answerWith(503, "9"),
                        gone = answerWith(404), tooMany = answerWith(429), slowDown = answerWith(429, "2"),
                        timeout = answerWith(408);
    struct Case {
        const char* name;
        net::AttemptEnd end;
        AttemptStep step;
        std::optional<std::chrono::milliseconds> retryAfter;
    };
    const Case cases[] = {
        // No answer at all: the failure decides.
        {"connection refused", {nullptr, false, FailureKind::Transport}, AttemptStep::Retry, {}},
        {"canceled while waiting", {nullptr, false, FailureKind::Canceled}, AttemptStep::Fail, {}},
        {"malformed address", {nullptr, false, FailureKind::Request}, AttemptStep::Fail, {}},
        {"our body source failed", {nullptr, false, FailureKind::Sink}, AttemptStep::Fail, {}},
        // An answer the caller did not take: its status decides.
        {"busy, with the server's wait", {&busy, false, FailureKind::Sink}, AttemptStep::Retry, 9s},
        {"request timeout", {&timeout, false, FailureKind::Sink}, AttemptStep::Retry, {}},
        {"too many requests, saying when", {&slowDown, false, FailureKind::Sink}, AttemptStep::Retry, 2s},
        {"too many requests, not saying when", {&tooMany, false, FailureKind::Sink}, AttemptStep::Fail, {}},
        {"not found", {&gone, false, FailureKind::Sink}, AttemptStep::Fail, {}},
        {"a range answered with the wrong file", {&partial, false, FailureKind::Sink, true}, AttemptStep::Fail, {}},
        {"whole file to a required range", {&ok, false, FailureKind::Sink, true}, AttemptStep::FallBack, {}},
        {"whole file not taken, ranges not required", {&ok, false, FailureKind::Sink}, AttemptStep::Fail, {}},
        // A taken answer cut short: the failure decides, whatever the status.
        {"cut by the network", {&partial, true, FailureKind::Transport, true}, AttemptStep::Retry, {}},
        {"stalled", {&ok, true, FailureKind::Transport}, AttemptStep::Retry, {}},
        {"disk full", {&partial, true, FailureKind::Sink, true}, AttemptStep::Fail, {}},
        {"canceled while reading", {&ok, true, FailureKind::Canceled}, AttemptStep::Fail, {}},
        {"ended by itself before what was asked", {&partial, true, FailureKind::None, true}, AttemptStep::Retry, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decision = net::decideAttempt(c.end);
        EXPECT_EQ(decision.step, c.step);
        EXPECT_EQ(decision.retryAfter, c.retryAfter);
    }
}

TEST(RetryPolicy, ADecisionBecomesAnOutcomeForTheRetryLoop) {
    const auto retry = net::AttemptOutcome::decided(core::Error("reset"), {net::AttemptStep::Retry, 3s}, true);
    EXPECT_TRUE(retry.transient);
    EXPECT_EQ(retry.retryAfter, 3s);
    EXPECT_TRUE(retry.progressed);
    ASSERT_FALSE(retry.status.has_value());
    EXPECT_EQ(retry.status.error().message(), "reset");
    // Falling back ends the attempts as failing does: the caller goes on another way.
    for (const auto step : {net::AttemptStep::Fail, net::AttemptStep::FallBack}) {
        const auto ended = net::AttemptOutcome::decided(core::Error("refused"), {step, 3s});
        EXPECT_FALSE(ended.transient);
        EXPECT_FALSE(ended.status.has_value());
    }
}

// Builds the failure most tests below use: worth retrying, with no wait named by the server.
// progressed says whether the attempt moved bytes first.
net::AttemptOutcome transientFailure(bool progressed = false) {
    net::AttemptOutcome o;
    o.status = core::fail("connection reset");
    o.transient = true;
    o.progressed = progressed;
    return o;
}

TEST(RetryTransfer, WaitsFollowTheScheduleAndTheLastOneRepeats) {
    // The first part lists the waits between tries, the second is the window after which failures
    // without progress end the transfer. Ten seconds is far more than the 150 ms of waits here.
    net::RetrySchedule schedule{{10ms, 20ms, 40ms}, 10s};
    net::RetryWake wake;
    std::vector<std::int64_t> ticks;
    std::vector<Clock::time_point> tries;
    auto status = net::retryTransfer(
        {}, wake,
        [&] {
            tries.push_back(Clock::now());
            // The try is recorded before this check, so tries 1 to 5 fail and the sixth succeeds,
            // which gives five waits.
            return tries.size() < 6 ? transientFailure() : net::AttemptOutcome::success();
        },
        [&](std::int64_t left) { ticks.push_back(left); }, schedule);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    ASSERT_EQ(tries.size(), 6u);
    const std::chrono::milliseconds expected[] = {10ms, 20ms, 40ms, 40ms, 40ms};
    // Only lower bounds are checked, because a sleep may last longer than asked but must not be
    // shorter.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_GE(tries[i + 1] - tries[i], expected[i]) << i;
    // Each wait reports its seconds left (rounded up) and then 0.
    EXPECT_EQ(ticks, (std::vector<std::int64_t>{1, 0, 1, 0, 1, 0, 1, 0, 1, 0}));
}

TEST(RetryTransfer, PermanentFailureEndsAtOnce) {
    net::RetryWake wake;
    int tries = 0;
    auto status = net::retryTransfer(
        {}, wake, [&] { return ++tries, net::AttemptOutcome::permanent(core::Error("HTTP 404")); }, nullptr,
        net::RetrySchedule{{10ms}, 10s});
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "HTTP 404");
    // The 10 ms schedule and its 10 s window are not used: a permanent outcome ends the transfer
    // without a wait.
    EXPECT_EQ(tries, 1);
}

TEST(RetryTransfer, GivesUpWhenFailuresOutlastTheWindow) {
    net::RetryWake wake;
    int tries = 0;
    const auto start = Clock::now();
    auto status = net::retryTransfer(
        {}, wake, [&] { return ++tries, transientFailure(); }, nullptr, net::RetrySchedule{{30ms}, 200ms});
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "connection reset");
    // Waits of 30 ms within 200 ms: the window, not a count, ends it.
    EXPECT_GE(tries, 5);
    // 200 / 30 allows six full waits, so about seven tries. Late wake-ups can lower the count, and
    // the bounds leave room on both sides.
    EXPECT_LE(tries, 8);
    EXPECT_GE(Clock::now() - start, 150ms);
}

TEST(RetryTransfer, AnAttemptThatMovedBytesStartsTheScheduleAgain) {
    net::RetryWake wake;
    int tries = 0;
    // Twelve failures of 30 ms waits each outlast a 200 ms window, but every
    // one of them moved bytes first, so the transfer keeps going.
    auto status = net::retryTransfer(
        {}, wake, [&] { return ++tries < 12 ? transientFailure(true) : net::AttemptOutcome::success(); }, nullptr,
        net::RetrySchedule{{30ms}, 200ms});
    EXPECT_TRUE(status.has_value());
    // Eleven tries fail and the twelfth succeeds. The waits add up to at least 330 ms, so the
    // window must have begun anew after progress.
    EXPECT_EQ(tries, 12);
}

TEST(RetryTransfer, ServerNamedWaitIsHonouredWhenLonger) {
    net::RetryWake wake;
    std::vector<Clock::time_point> tries;
    auto status = net::retryTransfer(
        {}, wake,
        [&] {
            tries.push_back(Clock::now());
            if (tries.size() > 1) return net::AttemptOutcome::success();
            auto o = transientFailure();
            // The longer of the two waits wins: 300 ms from the server against 10 ms from the
            // schedule.
            o.retryAfter = 300ms;
            return o;
        },
        nullptr, net::RetrySchedule{{10ms}, 10s});
    ASSERT_TRUE(status.has_value());
    // tries[1] exists because success is returned only from the second try on.
    EXPECT_GE(tries[1] - tries[0], 300ms);
}

TEST(RetryTransfer, RetryNowCutsTheWaitAndStopEndsIt) {
    net::RetryWake wake;
    // tries and waiting are shared with the running thread, so they are atomic. status is plain
    // and is read only after a join.
    std::atomic<int> tries = 0;
    std::atomic<bool> waiting = false;
    const auto start = Clock::now();
    core::Status status;
    std::thread t([&] {
        status = net::retryTransfer(
            {}, wake, [&] { return ++tries < 2 ? transientFailure() : net::AttemptOutcome::success(); },
            [&](std::int64_t left) { waiting = left > 0; }, net::RetrySchedule{{60s}, 10min});
    });
    while (!waiting) std::this_thread::sleep_for(1ms);
    // A wake is not saved for later, as the last test shows, so it is sent only after a report of
    // seconds left has shown that the wait is under way.
    wake.wake();
    t.join();
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(tries, 2);
    // The schedule asks for 60 s, so finishing within 10 shows that the wait was cut short.
    EXPECT_LT(Clock::now() - start, 10s);

    std::stop_source stop;
    // Cleared so that the loop below waits for the second transfer's own report and not for one
    // left by the first.
    waiting = false;
    std::thread u([&] {
        status = net::retryTransfer(
            stop.get_token(), wake, [&] { return transientFailure(); }, [&](std::int64_t left) { waiting = left > 0; },
            net::RetrySchedule{{60s}, 10min});
    });
    while (!waiting) std::this_thread::sleep_for(1ms);
    // Each attempt of this transfer fails and the window is ten minutes, so the stop is what ends
    // it in time.
    stop.request_stop();
    u.join();
    ASSERT_FALSE(status.has_value());
    // The result is the cancellation text, not the "connection reset" of the last attempt.
    EXPECT_EQ(status.error().message(), core::kCanceledText);
}

TEST(RetryTransfer, WakeWhileNothingWaitsDoesNotCutALaterWait) {
    net::RetryWake wake;
    // Nobody is waiting yet, so this call must leave no trace.
    wake.wake();
    const auto start = Clock::now();
    EXPECT_TRUE(wake.wait(100ms, {}, nullptr));
    // Had the earlier wake been remembered, the wait would have ended at once.
    EXPECT_GE(Clock::now() - start, 100ms);
}

}  // namespace
