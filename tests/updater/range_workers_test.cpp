// The shared pool of range workers against a loopback server: the first
// range that fails stops a range still being received on another worker.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "updater/range_progress.hpp"
#include "updater/range_workers.hpp"

namespace {

using namespace std::chrono_literals;

// Counts the bytes of its range; complete when all of them came.
class CountingSink : public updater::RangeSink {
public:
    CountingSink(std::uint64_t first, std::uint64_t last) : RangeSink(first, last) {}

    core::Status onResponse(const net::Response& response) override {
        if (auto asked = checkAnswer(response); !asked) return asked;
        accepted = true;
        return {};
    }
    core::Status onBody(std::span<const char> bytes) override {
        position_ += bytes.size();
        moved += bytes.size();
        return {};
    }
    net::AttemptOutcome outcomeOf(const core::Result<net::Response>& answer, net::FailureKind why) override {
        if (answer && position_ > lastByte()) return net::AttemptOutcome::success();
        core::Error error = answer ? core::Error("the answer ended early") : answer.error();
        const net::AttemptEnd end{head ? &*head : nullptr, accepted, why, true};
        return net::AttemptOutcome::decided(error, net::decideAttempt(end), moved > 0);
    }
};

TEST(RangeWorkers, TheFirstFailureStopsARangeStillArrivingOnAnotherWorker) {
    std::mutex mutex;
    std::condition_variable changed;
    bool streaming = false;  // guarded: /slow has sent its first byte
    bool released = false;   // guarded: the test is over

    httplib::Server server;
    // Sends one byte, then holds the rest back until the test ends.
    server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1000, "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0) {
                                         sink.write("x", 1);
                                         std::lock_guard lock(mutex);
                                         streaming = true;
                                         changed.notify_all();
                                         return true;
                                     }
                                     std::unique_lock lock(mutex);
                                     changed.wait(lock, [&] { return released; });
                                     return false;
                                 });
    });
    // The whole file instead of a range, once the other range is under way.
    server.Get("/whole", [&](const httplib::Request&, httplib::Response& res) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return streaming || released; });
        }
        res.status = 200;
        res.set_content("whole", "application/octet-stream");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread listening([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    updater::RangeFetchOptions options;
    options.parallel = 2;
    std::atomic<std::uint64_t> counted{0};
    net::ProgressMeter meter;
    updater::RangeProgress progress(options.onProgress, meter, counted, options.parallel);
    std::atomic<int> ended{0};
    updater::RangeFailure why = updater::RangeFailure::Staging;
    const auto fetched = updater::fetchRanges(
        std::stop_token(), 2,
        [&](std::size_t k, const updater::RangeTransfer& transfer) {
            CountingSink sink(0, 999);
            const std::string url = base + (k == 0 ? "/slow" : "/whole");
            transfer({.url = [&] { return url; }, .answered = {}}, sink);
            ++ended;
        },
        options, progress, &why);
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    server.stop();
    listening.join();

    ASSERT_FALSE(fetched);
    EXPECT_TRUE(fetched.error().is(core::ErrorKind::RangesRefused));
    EXPECT_EQ(why, updater::RangeFailure::Transfer);
    EXPECT_EQ(ended.load(), 2);  // the held range gave up rather than waiting for its bytes
}

}  // namespace
