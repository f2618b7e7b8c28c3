// The waiting side of the choosers: one chooser at a time, each asker gets its
// own answer exactly once, and closing the launcher releases every waiter.
#include "shell/dialog_queue.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
constexpr auto kDeadlock = 30s;

// Stands in for the UI thread: collects posted tasks and runs them on request.
class FakeUiThread {
public:
    shell::DialogQueue::Post poster() {
        return [this](std::function<void()> task) {
            {
                std::lock_guard lock(mutex_);
                tasks_.push_back(std::move(task));
            }
            changed_.notify_all();
        };
    }
    // Runs the next posted task, waiting for one to arrive.
    bool runNext() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kDeadlock, [&] { return !tasks_.empty(); })) return false;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        return true;
    }
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
};

TEST(DialogQueue, AnswersTheAskerWithWhatTheChooserReported) {
    FakeUiThread ui;
    shell::DialogQueue queue(ui.poster());
    struct Case {
        const char* what;
        core::Result<std::string> reported;
    };
    const Case cases[] = {
        {"a chosen path", std::string("/Users/me/Games")},
        {"a cancel", std::string()},
        {"a failure", core::fail("no chooser available")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto asked = std::async(std::launch::async, [&] {
            return queue.ask([&](shell::DialogQueue::Done done) { done(c.reported); });
        });
        ASSERT_TRUE(ui.runNext());
        ASSERT_EQ(asked.wait_for(kDeadlock), std::future_status::ready);
        const auto answer = asked.get();
        ASSERT_EQ(answer.has_value(), c.reported.has_value());
        if (answer) EXPECT_EQ(*answer, *c.reported);
        else EXPECT_EQ(answer.error().message(), c.reported.error().message());
    }
}

TEST(DialogQueue, ASecondChooserWaitsForTheFirstAndOnlyTheFirstReportCounts) {
    FakeUiThread ui;
    shell::DialogQueue queue(ui.poster());
    shell::DialogQueue::Done firstDone;
    auto first = std::async(std::launch::async, [&] {
        return queue.ask([&](shell::DialogQueue::Done done) { firstDone = std::move(done); });
    });
    ASSERT_TRUE(ui.runNext());  // the first chooser is now showing, unanswered
    auto second = std::async(std::launch::async, [&] {
        return queue.ask([](shell::DialogQueue::Done done) { done(std::string("/second")); });
    });
    // The second is not even shown while the first is open.
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(ui.waiting(), 0u);

    auto report = firstDone;
    report(std::string("/first"));
    report(std::string("/late duplicate"));
    ASSERT_EQ(first.wait_for(kDeadlock), std::future_status::ready);
    EXPECT_EQ(first.get().value(), "/first");

    ASSERT_TRUE(ui.runNext());
    ASSERT_EQ(second.wait_for(kDeadlock), std::future_status::ready);
    EXPECT_EQ(second.get().value(), "/second");
}

TEST(DialogQueue, ClosingReleasesTheWaiterAndRefusesLaterRequests) {
    FakeUiThread ui;
    shell::DialogQueue queue(ui.poster());
    shell::DialogQueue::Done neverAnswered;
    auto waiting = std::async(std::launch::async, [&] {
        return queue.ask([&](shell::DialogQueue::Done done) { neverAnswered = std::move(done); });
    });
    ASSERT_TRUE(ui.runNext());
    queue.abandon();
    ASSERT_EQ(waiting.wait_for(kDeadlock), std::future_status::ready);
    const auto answer = waiting.get();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message(), "the launcher is closing");

    // The chooser may still report after the loop ended: nobody is hurt.
    neverAnswered(std::string("/too late"));

    const auto later = queue.ask([](shell::DialogQueue::Done done) { done(std::string("/x")); });
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().message(), "the launcher is closing");
    EXPECT_EQ(ui.waiting(), 0u);  // nothing was posted for it
}

}  // namespace
