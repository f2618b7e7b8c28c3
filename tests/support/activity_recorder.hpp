// Stands in for the system's user activities: counts how many the service
// holds now and how many it has begun.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/user_activity.hpp"

namespace testing_support {

// The counters live in a shared State rather than in the recorder, so a starter or an activity
// that outlives the recorder still has valid counters and a valid mutex to work on.
class ActivityRecorder {
public:
    platform::UserActivityStarter starter() const {
        return [state = state_](const std::string& reason) -> std::unique_ptr<platform::UserActivity> {
            return std::make_unique<Held>(state, reason);
        };
    }
    int held() const {
        std::lock_guard lock(state_->mutex);
        return state_->held;
    }
    int begun() const {
        std::lock_guard lock(state_->mutex);
        // Reasons are only ever appended, so their number is the total begun, whatever has ended
        // since.
        return static_cast<int>(state_->reasons.size());
    }

private:
    struct State {
        std::mutex mutex;
        int held = 0;
        std::vector<std::string> reasons;
    };
    struct Held final : platform::UserActivity {
        Held(std::shared_ptr<State> s, const std::string& reason) : state(std::move(s)) {
            std::lock_guard lock(state->mutex);
            ++state->held;
            state->reasons.push_back(reason);
        }
        ~Held() override {
            // The lock is a local, so it is released before the state member lets go of what may
            // be the last reference to the mutex.
            std::lock_guard lock(state->mutex);
            --state->held;
        }
        std::shared_ptr<State> state;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace testing_support
