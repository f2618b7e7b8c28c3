#include "shell/bridge.hpp"

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace shell {

Bridge::~Bridge() {
    close();
    waitIdle();
}

void Bridge::open() {
    {
        std::lock_guard lock(mutex_);
        if (gate_ == Gate::Waiting) gate_ = Gate::Open;
    }
    changed_.notify_all();
}

void Bridge::close() {
    {
        std::lock_guard lock(mutex_);
        gate_ = Gate::Closed;
    }
    changed_.notify_all();
}

void Bridge::waitIdle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return active_ == 0; });
}

void Bridge::call(std::string name, std::string argumentsJson, Reply reply) {
    {
        std::lock_guard lock(mutex_);
        ++active_;
    }
    // Shared, so the reply is still at hand if the thread cannot be started.
    auto replyHolder = std::make_shared<Reply>(std::move(reply));
    try {
        std::thread([this, name = std::move(name), args = std::move(argumentsJson), reply = replyHolder]() mutable {
            bool runIt;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return gate_ != Gate::Waiting; });
                runIt = gate_ == Gate::Open;
            }
            const bridge::CallOutcome outcome =
                runIt ? table_.invoke(name, args) : bridge::CallOutcome::failure("the launcher is shutting down");
            try {
                (*reply)(outcome);
            } catch (...) {
                // A reply path that fails (page gone, connection closed) has no one left to tell.
            }
            reply = nullptr;  // whatever it holds goes before the bridge may
            // Notified under the lock: once active_ reaches zero the destructor
            // may run, and the condition variable must not be touched after that.
            std::lock_guard lock(mutex_);
            --active_;
            changed_.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(mutex_);
            --active_;
        }
        changed_.notify_all();
        (*replyHolder)(bridge::CallOutcome::failure(std::string("cannot start the call: ") + e.what()));
    }
}

}  // namespace shell
