// A shell context for tests: records every event and window operation, and
// answers dialogs from a script.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/context.hpp"

namespace testing_support {

// Equality covers name and argument, so tests can compare whole events. PrintTo is the hook by
// which GoogleTest prints a value in a failure message.
struct RecordedEvent {
    std::string name;
    std::optional<nlohmann::json> arg;
    bool operator==(const RecordedEvent&) const = default;
    friend void PrintTo(const RecordedEvent& e, std::ostream* os) {
        *os << e.name << (e.arg ? " " + e.arg->dump() : std::string());
    }
};

class RecordingContext : public bridge::Context {
public:
    // An event without an argument holds nullopt, which compares unequal to one sent with a JSON
    // null.
    void emit(const std::string& name) override { record({name, std::nullopt}); }
    void emit(const std::string& name, const nlohmann::json& arg) override { record({name, arg}); }

    void minimise() override { bump(minimised); }
    void toggleMaximise() override { bump(maximiseToggles); }
    void quit() override { bump(quits); }

    core::Result<std::string> chooseDirectory(const bridge::DirectoryDialog& dialog) override {
        std::lock_guard lock(mutex_);
        directoryDialogs.push_back(dialog);
        return nextAnswer();
    }
    core::Result<std::string> chooseFile(const bridge::FileDialog& dialog) override {
        std::lock_guard lock(mutex_);
        fileDialogs.push_back(dialog);
        return nextAnswer();
    }

    // The next dialog answers with `answer` (a path, or empty for "cancelled").
    void answerNextDialog(core::Result<std::string> answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> eventNames() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const auto& e : events_) names.push_back(e.name);
        return names;
    }
    std::vector<RecordedEvent> eventsNamed(const std::string& name) const {
        std::lock_guard lock(mutex_);
        std::vector<RecordedEvent> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e);
        return out;
    }
    // Waits until an event of one of `names` has been recorded `count` times in all.
    bool waitFor(const std::vector<std::string>& names, std::size_t count = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        // Counts from the first event recorded, so events that came before the call count too.
        // Matches are summed over the names: for "done" and "failed" with a count of 2, one of
        // each is enough.
        return changed_.wait_for(lock, limit, [&] {
            std::size_t n = 0;
            for (const auto& e : events_)
                for (const auto& want : names)
                    if (e.name == want) ++n;
            return n >= count;
        });
    }
    bool waitFor(const std::string& name, std::size_t count = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return waitFor(std::vector<std::string>{name}, count, limit);
    }

    int minimised = 0;
    int maximiseToggles = 0;
    int quits = 0;
    std::vector<bridge::DirectoryDialog> directoryDialogs;
    std::vector<bridge::FileDialog> fileDialogs;

    // Takes a reference so that the counter is read under the lock; passed by value, it would be
    // read before the lock is taken.
    int count(const int& counter) const {
        std::lock_guard lock(mutex_);
        return counter;
    }

private:
    void record(RecordedEvent e) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        }
        // Notified after unlocking, so a woken waiter does not run straight into a held mutex.
        changed_.notify_all();
    }
    // Does not notify, so waitFor does not wake for window operations.
    void bump(int& counter) {
        std::lock_guard lock(mutex_);
        ++counter;
    }
    // The caller must hold the mutex, which cannot be locked twice by one thread. With no answer
    // queued, the dialog counts as cancelled: a successful result with an empty path.
    core::Result<std::string> nextAnswer() {
        if (answers_.empty()) return std::string();
        // Moved out first, because pop_front destroys the element.
        auto a = std::move(answers_.front());
        answers_.pop_front();
        return a;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    std::deque<core::Result<std::string>> answers_;
};

}  // namespace testing_support
