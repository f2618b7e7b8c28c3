/*
 * Blocks the asking thread on a shared answer slot until the chooser's reply or abandon() fills
 * it. ask() registers the slot, posts the task that shows the chooser, then waits; the first
 * answer to reach the slot is kept. mutex_ guards the slots, their list and the abandoned flag.
 */
#include "shell/dialog_queue.hpp"

#include <utility>

namespace shell {

namespace {
constexpr const char* kClosingText = "the launcher is closing";
}

void DialogQueue::answer(const std::shared_ptr<Pending>& pending, core::Result<std::string> result) {
    {
        std::lock_guard lock(mutex_);
        if (!pending->answer) pending->answer = std::move(result);
    }
    answered_.notify_all();
}

void DialogQueue::abandon() {
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        for (auto& p : pending_)
            if (!p->answer) p->answer = core::fail(kClosingText);
    }
    answered_.notify_all();
}

core::Result<std::string> DialogQueue::ask(Show show) {
    std::lock_guard serial(serial_);
    // Shared with the posted task, so a reply that comes after abandon() has released the asker
    // still finds a live slot and is dropped.
    auto pending = std::make_shared<Pending>();
    {
        std::lock_guard lock(mutex_);
        if (abandoned_) return core::fail(kClosingText);
        pending_.push_back(pending);
    }
    post_([this, pending, show = std::move(show)] {
        show([this, pending](core::Result<std::string> result) { answer(pending, std::move(result)); });
    });
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] { return pending->answer.has_value(); });
    pending_.remove(pending);
    return std::move(*pending->answer);
}

}  // namespace shell
