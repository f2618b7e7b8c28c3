// The waiting side of the directory and file choosers, shared by the window
// backends: a bridge thread asks, the chooser is shown on the UI thread, and
// the asking thread waits for its answer. One chooser at a time; a second
// request waits for the first to be answered.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace shell {

class DialogQueue {
public:
    // Reports the chooser's answer: the path, empty text when cancelled, or an error.
    using Done = std::function<void(core::Result<std::string>)>;
    // Shows a chooser; runs on the UI thread and calls Done once, now or later.
    using Show = std::function<void(Done)>;
    // Runs a task on the UI thread.
    using Post = std::function<void(std::function<void()>)>;

    explicit DialogQueue(Post post) : post_(std::move(post)) {}

    // Called from any thread but the UI thread; blocks until answered.
    core::Result<std::string> ask(Show show);

    // The event loop has ended: waiting and later requests fail.
    void abandon();

private:
    struct Pending {
        std::optional<core::Result<std::string>> answer;
    };
    void answer(const std::shared_ptr<Pending>& pending, core::Result<std::string> result);

    Post post_;
    std::mutex serial_;  // one chooser at a time; a second request waits here
    std::mutex mutex_;
    std::condition_variable answered_;
    std::list<std::shared_ptr<Pending>> pending_;
    bool abandoned_ = false;
};

}  // namespace shell
