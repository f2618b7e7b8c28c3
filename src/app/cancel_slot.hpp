// Cancellation handle of one kind of long operation (download, upload, launcher update).
#pragma once

#include <mutex>
#include <optional>
#include <stop_token>

namespace app {

class CancelSlot {
public:
    // Starts a new operation of this kind: a fresh stop source whose token the
    // operation's task watches. Replaces the previous one without firing it.
    std::stop_token fill() {
        std::lock_guard lock(mutex_);
        source_.emplace();
        return source_->get_token();
    }
    // Fires the current operation's stop source, if any, and empties the slot.
    void cancel() {
        std::lock_guard lock(mutex_);
        if (source_) source_->request_stop();
        source_.reset();
    }
    // Fires without emptying (shutdown).
    void fire() {
        std::lock_guard lock(mutex_);
        if (source_) source_->request_stop();
    }

private:
    std::mutex mutex_;
    std::optional<std::stop_source> source_;
};

}  // namespace app
