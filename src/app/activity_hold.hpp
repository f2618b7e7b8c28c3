// The system is told that work the user waits for is under way exactly while
// a download, verify, upload or launcher update runs: one activity is held
// while any of them runs, and let go when the last one ends.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/user_activity.hpp"

namespace app {

class ActivityHold {
public:
    explicit ActivityHold(platform::UserActivityStarter begin) : begin_(std::move(begin)) {}
    ActivityHold(const ActivityHold&) = delete;
    ActivityHold& operator=(const ActivityHold&) = delete;

private:
    friend class TaskFlag;
    platform::UserActivityStarter begin_;
    std::mutex mutex_;
    int running_ = 0;                                  // guarded by mutex_
    std::unique_ptr<platform::UserActivity> activity_;  // guarded by mutex_; held while running_ > 0
};

// The "one runs" flag of a kind of long operation. Setting and clearing it
// takes and gives back the hold, in the same step, so the activity covers the
// task from its claim to the moment it clears the flag (before its last event).
class TaskFlag {
public:
    explicit TaskFlag(ActivityHold& hold) : hold_(hold) {}
    TaskFlag(const TaskFlag&) = delete;
    TaskFlag& operator=(const TaskFlag&) = delete;

    // Sets the flag to `running`; answers what it was.
    bool exchange(bool running) {
        std::lock_guard lock(hold_.mutex_);
        const bool was = running_.exchange(running);
        if (was == running) return was;
        if (running && hold_.running_++ == 0) hold_.activity_ = hold_.begin_("Downloading or uploading Tarvine");
        if (!running && --hold_.running_ == 0) hold_.activity_.reset();
        return was;
    }
    void store(bool running) { exchange(running); }
    TaskFlag& operator=(bool running) {
        exchange(running);
        return *this;
    }
    bool load() const { return running_.load(); }

private:
    ActivityHold& hold_;
    std::atomic<bool> running_{false};
};

}  // namespace app
