// Dispatch of the page's calls: off the caller's thread, concurrently, and
// only once start-up has finished.
#include "shell/bridge.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using bridge::CallOutcome;

// Generous bound for waits that only a deadlock would exhaust.
constexpr auto kDeadlock = 30s;

std::future<CallOutcome> callAsync(shell::Bridge& bridge, const std::string& name, const std::string& args = "[]") {
    auto promise = std::make_shared<std::promise<CallOutcome>>();
    auto future = promise->get_future();
    bridge.call(name, args, [promise](const CallOutcome& o) { promise->set_value(o); });
    return future;
}

TEST(Bridge, CallsWaitForStartupAndRunOffTheCallersThread) {
    std::atomic<int> runs{0};
    std::thread::id ranOn;
    bridge::BindingTable table;
    table.bindFunction("Work", [&]() {
        ranOn = std::this_thread::get_id();
        return ++runs;
    });
    shell::Bridge bridge(table);

    auto early = callAsync(bridge, "Work");
    auto unknown = callAsync(bridge, "Missing");
    // Nothing can be answered while start-up runs: the gate has not opened.
    EXPECT_EQ(early.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(runs.load(), 0);

    bridge.open();
    ASSERT_EQ(early.wait_for(kDeadlock), std::future_status::ready);
    const auto answer = early.get();
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.result, 1);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_EQ(unknown.get().error, "unknown operation \"Missing\"");
}

TEST(Bridge, CallsRunConcurrently) {
    // Two calls that each wait for the other can only both finish if they run at once.
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    bridge::BindingTable table;
    table.bindFunction("Meet", [&]() {
        std::unique_lock lock(mutex);
        ++arrived;
        cv.notify_all();
        return cv.wait_for(lock, kDeadlock, [&] { return arrived == 2; });
    });
    shell::Bridge bridge(table);
    bridge.open();
    auto a = callAsync(bridge, "Meet");
    auto b = callAsync(bridge, "Meet");
    EXPECT_EQ(a.get().result, true);
    EXPECT_EQ(b.get().result, true);
}

TEST(Bridge, CallsThatNeverStartedFailOnceClosed) {
    bridge::BindingTable table;
    bool ran = false;
    table.bindFunction("Work", [&]() { ran = true; });
    auto bridge = std::make_unique<shell::Bridge>(table);
    auto pending = callAsync(*bridge, "Work");
    bridge->close();
    EXPECT_EQ(pending.get().error, "the launcher is shutting down");
    bridge->open();  // too late: closed stays closed
    EXPECT_EQ(callAsync(*bridge, "Work").get().error, "the launcher is shutting down");
    bridge.reset();
    EXPECT_FALSE(ran);
}

TEST(Bridge, DestructionWaitsForRunningCalls) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> finished{false};
    std::promise<void> started;
    bridge::BindingTable table;
    table.bindFunction("Slow", [&]() {
        started.set_value();
        released.wait();
        finished = true;
    });
    std::thread releaser;
    {
        shell::Bridge bridge(table);
        bridge.open();
        callAsync(bridge, "Slow");
        // Only a call that has begun is waited for; one still queued would fail instead.
        ASSERT_EQ(started.get_future().wait_for(kDeadlock), std::future_status::ready);
        releaser = std::thread([&] {
            std::this_thread::sleep_for(50ms);
            release.set_value();
        });
    }
    EXPECT_TRUE(finished.load());
    releaser.join();
}

}  // namespace
