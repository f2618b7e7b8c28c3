// The "one at a time" flag of a kind of long operation, claimed while it starts.
#pragma once

#include "app/activity_hold.hpp"

namespace app {

// Takes the flag when it was clear. Gives it back on destruction (a refused or
// failed start) unless handed over to the started task, which then clears the
// flag itself when it ends.
class RunClaim {
public:
    explicit RunClaim(TaskFlag& running) : running_(running), held_(!running.exchange(true)) {}
    ~RunClaim() {
        if (held_) running_.store(false);
    }
    RunClaim(const RunClaim&) = delete;
    RunClaim& operator=(const RunClaim&) = delete;

    // False when an operation of this kind already runs.
    explicit operator bool() const { return held_; }
    void handOver() { held_ = false; }

private:
    TaskFlag& running_;
    bool held_;
};

}  // namespace app
