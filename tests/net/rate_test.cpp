// The smoothed rate and time left, and the shared bandwidth limit.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "net/rate_average.hpp"
#include "net/rate_limiter.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RateAverage, UnknownUntilASecondHasBeenSeenThenTheSteadyRate) {
    net::RateAverage average;
    // Times are passed in, not read from the clock, so these tests run without waiting and give
    // the same result each time.
    const auto t0 = Clock::time_point{} + 100s;
    // Adding zero bytes only marks the starting time for the first interval.
    average.add(0, t0);
    // 100 kB every 100 ms: 1 MB/s.
    for (int i = 1; i <= 5; ++i) average.add(100000, t0 + i * 100ms);
    // Half a second has been seen so far, and -1 stands for unknown.
    EXPECT_EQ(average.secondsLeft(5000000), -1);
    for (int i = 6; i <= 30; ++i) average.add(100000, t0 + i * 100ms);
    ASSERT_TRUE(average.rate().has_value());
    EXPECT_NEAR(*average.rate(), 1e6, 1e3);
    // 5000000 bytes left at 1000000 a second make 5 s.
    EXPECT_EQ(average.secondsLeft(5000000), 5);
    EXPECT_EQ(average.secondsLeft(0), 0);
}

TEST(RateAverage, FollowsAChangeOfRateWithinAFewSecondsAndIgnoresShortBursts) {
    net::RateAverage average(3s);
    auto t = Clock::time_point{} + 100s;
    average.add(0, t);
    // The time moves on inside the argument, so each call reports the bytes of the 100 ms just
    // passed.
    for (int i = 0; i < 100; ++i) average.add(100000, t += 100ms);  // 1 MB/s for 10 s
    // One burst of 10 MB in 100 ms moves the average, but not to the burst's rate.
    average.add(10000000, t += 100ms);
    average.add(0, t += 100ms);
    // The burst alone would be 100 MB/s; the average has to stay below 5.
    EXPECT_LT(*average.rate(), 5e6);
    for (int i = 0; i < 150; ++i) average.add(200000, t += 100ms);  // 2 MB/s for 15 s
    EXPECT_NEAR(*average.rate(), 2e6, 0.05e6);
}

TEST(RateAverage, TimeSpentWaitingIsNotARateOfZero) {
    net::RateAverage average;
    auto t = Clock::time_point{} + 100s;
    average.add(0, t);
    for (int i = 0; i < 30; ++i) average.add(100000, t += 100ms);
    // A lost connection: 20 s without bytes, then the transfer resumes.
    t += 20s;
    // Without this the next add() would cover 20.1 s with 100 kB, about 5 kB/s, and pull the
    // average down.
    average.resume(t);
    for (int i = 0; i < 3; ++i) average.add(100000, t += 100ms);
    EXPECT_NEAR(*average.rate(), 1e6, 1e4);
}

TEST(RateLimiter, UnlimitedPassesAtOnce) {
    net::RateLimiter limiter;
    const auto start = Clock::now();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limiter.acquire(1 << 20));
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_EQ(limiter.pieceSize(1 << 20), std::size_t{1} << 20);
}

TEST(RateLimiter, ParallelCallersShareOneRate) {
    net::RateLimiter limiter(400000);
    std::atomic<std::int64_t> passed = 0;
    std::atomic<bool> stop = false;
    std::vector<std::thread> senders;
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        senders.emplace_back([&] {
            while (!stop) {
                // All three threads draw on one limiter. With a rate for each, the total would be
                // near 1200000 a second, far outside the 10 percent allowed below.
                if (limiter.acquire(16384)) passed += 16384;
            }
        });
    }
    std::this_thread::sleep_for(2s);
    stop = true;
    for (auto& t : senders) t.join();
    // Measured after the joins, because a sender may still be inside acquire() when stop is set,
    // and its bytes count as well.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = static_cast<double>(passed.load()) / seconds;
    EXPECT_NEAR(rate, 400000, 40000);
}

TEST(RateLimiter, ANewRateTakesEffectForWaitingCallers) {
    net::RateLimiter limiter(1000);
    ASSERT_TRUE(limiter.acquire(1000));
    // The next piece would wait 10 s at this rate; lifting the limit frees it.
    std::atomic<bool> done = false;
    std::thread t([&] {
        limiter.acquire(10000);
        done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done);
    const auto lifted = Clock::now();
    // A rate of 0 means unlimited. setRate() must also wake the caller that is already waiting.
    limiter.setRate(0);
    t.join();
    EXPECT_LT(Clock::now() - lifted, 1s);
}

TEST(RateLimiter, StopEndsAWait) {
    net::RateLimiter limiter(1000);
    ASSERT_TRUE(limiter.acquire(1000));
    std::stop_source stop;
    // -1 means not finished, so the 0 expected below can only come from acquire() returning false.
    std::atomic<int> result = -1;
    // At 1000 bytes a second this would wait about 100 s.
    std::thread t([&] { result = limiter.acquire(100000, stop.get_token()) ? 1 : 0; });
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
    t.join();
    EXPECT_EQ(result, 0);
}

TEST(RateLimiter, PiecesShrinkAtLowRates) {
    net::RateLimiter limiter(1000000);
    // A piece is a tenth of a second's worth: 1000000 / 10.
    EXPECT_EQ(limiter.pieceSize(1 << 20), 100000u);
    limiter.setRate(1000);
    // A tenth of 1000 would be just 100 bytes, so a floor of 16384 applies.
    EXPECT_EQ(limiter.pieceSize(1 << 20), 16384u);
    // The floor never makes a piece larger than what was asked for.
    EXPECT_EQ(limiter.pieceSize(100), 100u);
}

}  // namespace
