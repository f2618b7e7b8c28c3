// Child processes: the game (started, watched, force-quit) and detached
// programs (the restarted launcher, "open -n BUNDLE").
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace platform {

// How a child ended.
struct ExitStatus {
    int code = -1;    // exit code, or -1 when ended by a signal
    int signal = 0;   // the signal that ended it, or 0
};

// A started child process. wait and kill may be called from different
// threads: the process is reaped under the same lock that kill takes, so a
// kill never reaches a pid the system has already handed to someone else.
class ChildProcess {
public:
    // Starts `path` with only argv[0] = path, the launcher's working directory
    // and environment, standard streams on /dev/null, no other inherited
    // descriptors, and the default signal dispositions and an empty mask.
    static core::Result<std::shared_ptr<ChildProcess>> start(const std::string& path);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Blocks until the process ends and reaps it. A stop request ends the wait
    // early with "context canceled"; the process is then left running and unreaped.
    // Once reaped, every later call answers the same status at once.
    core::Result<ExitStatus> wait(std::stop_token stop = {});

    // Sends SIGKILL. Answers false when the process had already been reaped
    // (nothing is sent then) or the signal could not be sent.
    bool kill();

    // Whether the process has been reaped.
    bool reaped() const;

private:
    explicit ChildProcess(pid_t pid);
    core::Result<ExitStatus> reap();  // the process has ended; collect it

    const pid_t pid_;
    int pidfd_ = -1;  // Linux: readable once the process has ended
    mutable std::mutex mutex_;
    std::optional<ExitStatus> status_;  // guarded by mutex_; set once reaped
};

// Starts `program` with `args` as a process of its own session that this
// process never waits for (double fork: the launcher may quit right after).
// A program name without "/" is looked up in PATH. Standard streams go to
// /dev/null. Fails when the program cannot be executed.
core::Status startDetached(const std::string& program, const std::vector<std::string>& args = {});

}  // namespace platform
