// The one meter every transfer reports through: when it reports, and what
// share, speed and time left it tells, on a clock the test moves by hand.
#include <gtest/gtest.h>

#include "net/progress_meter.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = net::ProgressMeter::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000h;

TEST(ProgressMeter, ReportsTheFirstCountThenOnlyAfterMoreThanTheInterval) {
    struct Step {
        std::chrono::milliseconds at;
        bool reports;
    };
    struct Case {
        const char* name;
        std::chrono::milliseconds interval;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"transfers", net::ProgressMeter::kInterval,
         {{0ms, true}, {50ms, false}, {100ms, false}, {101ms, true}, {201ms, false}, {202ms, true}, {202ms, false}}},
        {"a shorter interval", 80ms, {{0ms, true}, {80ms, false}, {81ms, true}, {161ms, false}, {162ms, true}}},
        // The first count reports however late it comes.
        {"a late first count", net::ProgressMeter::kInterval, {{5000ms, true}, {5050ms, false}, {5101ms, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::ProgressMeter meter(1000, c.interval);
        meter.begin(t0);
        std::int64_t bytes = 0;
        for (const auto& step : c.steps) {
            bytes += 10;
            const auto reading = meter.add(10, t0 + step.at);
            EXPECT_EQ(reading.has_value(), step.reports) << "at " << step.at.count() << " ms";
            if (reading) EXPECT_EQ(reading->done, bytes);
        }
    }
}

TEST(ProgressMeter, ShareDoneNeverAboveAHundredAndZeroWithoutATotal) {
    struct Case {
        std::int64_t total;
        std::int64_t done;
        double percent;
    };
    const Case cases[] = {
        {1000, 0, 0.0},  {1000, 250, 25.0}, {1000, 1000, 100.0},
        // More bytes than announced (a server that sends more, a build that grew).
        {1000, 1500, 100.0},
        // Unknown or nonsensical totals: no share at all.
        {0, 10, 0.0},    {0, 0, 0.0},       {-1, 10, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.done) + " of " + std::to_string(c.total));
        net::ProgressMeter meter(c.total);
        meter.begin(t0);
        meter.count(c.done, t0 + 1s);
        const auto reading = meter.report(t0 + 1s);
        EXPECT_EQ(reading.done, c.done);
        EXPECT_EQ(reading.total, c.total);
        EXPECT_DOUBLE_EQ(reading.percent, c.percent);
        EXPECT_DOUBLE_EQ(meter.waiting().percent, c.percent);
    }
}

TEST(ProgressMeter, SpeedCountsOnlyThisRunsBytes) {
    // 600 bytes were held before; this run adds 200 in two seconds.
    net::ProgressMeter meter(1000);
    meter.begin(t0, 600);
    const auto reading = meter.add(200, t0 + 2s);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->done, 800);
    EXPECT_DOUBLE_EQ(reading->percent, 80.0);
    EXPECT_DOUBLE_EQ(reading->speed, 100.0);
    // No time passed: no speed rather than a division by zero.
    net::ProgressMeter instant(1000);
    instant.begin(t0);
    EXPECT_EQ(instant.add(500, t0)->speed, 0.0);
}

TEST(ProgressMeter, TimeLeftIsUnknownUntilThereIsASteadyRate) {
    struct Case {
        const char* name;
        std::int64_t total;
        std::int64_t bytesPerTenth;  // every 100 ms for three seconds
        std::int64_t eta;
    };
    const Case cases[] = {
        {"a steady 1 MB/s, 5 MB left", 8'000'000, 100'000, 5},
        {"nothing moves", 8'000'000, 0, -1},
        {"no total to count down from", 0, 100'000, -1},
        {"all there", 3'000'000, 100'000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::ProgressMeter meter(c.total);
        meter.begin(t0);
        auto t = t0;
        meter.count(0, t);
        // Less than a second seen: too soon to tell.
        for (int i = 0; i < 5; ++i) meter.count(c.bytesPerTenth, t += 100ms);
        EXPECT_EQ(meter.report(t).eta, -1);
        for (int i = 5; i < 30; ++i) meter.count(c.bytesPerTenth, t += 100ms);
        EXPECT_EQ(meter.report(t).eta, c.eta);
    }
}

TEST(ProgressMeter, RunsAndWaits) {
    net::ProgressMeter meter(1000);
    meter.begin(t0);
    ASSERT_TRUE(meter.add(100, t0));
    // A forced report (the end of a stream) counts for the spacing.
    EXPECT_EQ(meter.report(t0 + 150ms).done, 100);
    EXPECT_FALSE(meter.add(100, t0 + 200ms));
    // A wait tells the share held, with no speed and no time left; it is not
    // spaced out and holds no other reading back.
    meter.setDone(150);
    const auto waiting = meter.waiting();
    EXPECT_EQ(waiting.done, 150);
    EXPECT_DOUBLE_EQ(waiting.percent, 15.0);
    EXPECT_EQ(waiting.speed, 0.0);
    EXPECT_EQ(waiting.eta, -1);
    EXPECT_TRUE(meter.add(50, t0 + 251ms));
    // A new run (the next attempt of a transfer) reports its first count at once.
    meter.begin(t0 + 260ms, 300);
    const auto first = meter.add(100, t0 + 1260ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->done, 400);
    EXPECT_DOUBLE_EQ(first->speed, 100.0);
}

}  // namespace
