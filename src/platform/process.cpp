#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace platform {
namespace {

std::string startError(const std::string& path, int err) {
    return "cannot start " + path + ": " + std::strerror(err);
}

ExitStatus decode(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
    return s;
}

int openPidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#else
    (void)pid;
    return -1;
#endif
}

// Closes the descriptors from 3 up, except `keep` (-1: none). Only
// async-signal-safe calls: this runs between fork and exec.
void closeInheritedDescriptors(int keep) {
#if defined(__linux__) && defined(SYS_close_range)
    if (keep < 0) {
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        return;
    }
    if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
#else
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd)
        if (fd != keep) ::close(fd);
#endif
}

// A close-on-exec pipe: a process started meanwhile by another thread must
// not inherit either end.
bool openPipe(int fds[2]) {
#ifdef __linux__
    return ::pipe2(fds, O_CLOEXEC) == 0;
#else
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
#endif
}

// The file `program` names: itself when it holds a "/", else the first
// executable match in PATH.
core::Result<std::string> lookPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* env = std::getenv("PATH");
    std::string path = env && *env ? env : "/usr/bin:/bin";
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find(':', begin);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(begin, end - begin);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        begin = end + 1;
    }
    return core::fail("cannot start " + program + ": executable file not found in $PATH");
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid) : pid_(pid), pidfd_(openPidfd(pid)) {}

ChildProcess::~ChildProcess() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

core::Result<std::shared_ptr<ChildProcess>> ChildProcess::start(const std::string& path) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // The shell blocks or redirects signals on its own threads; the game
    // starts with the defaults so it can be interrupted and terminated normally.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // The game must not hold on to the launcher's sockets and files: only the
    // three null streams above reach it.
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    posix_spawnattr_setflags(&attr, flags);

    std::string arg0 = path;
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = 0;
    int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return core::fail(startError(path, err));
    return std::shared_ptr<ChildProcess>(new ChildProcess(pid));
}

core::Result<ExitStatus> ChildProcess::reap() {
    std::lock_guard lock(mutex_);
    if (status_) return *status_;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // Someone else collected it (or children are ignored): it is gone
        // either way, so it must never be signalled again.
        int err = errno;
        status_ = ExitStatus{};
        return core::fail("wait for process " + std::to_string(pid_) + ": " + std::strerror(err));
    }
    status_ = decode(status);
    return *status_;
}

core::Result<ExitStatus> ChildProcess::wait(std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        if (status_) return *status_;
    }
    if (pidfd_ >= 0) {
        int wake[2];
        if (!openPipe(wake)) return core::fail(std::string("wait: ") + std::strerror(errno));
        bool canceled = false;
        {
            std::stop_callback onStop(stop, [fd = wake[1]] {
                char c = 1;
                [[maybe_unused]] auto n = ::write(fd, &c, 1);
            });
            pollfd fds[2] = {{pidfd_, POLLIN, 0}, {wake[0], POLLIN, 0}};
            while (true) {
                int n = ::poll(fds, 2, -1);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;  // fall through to a blocking reap
                if (fds[0].revents) break;
                if (fds[1].revents) {
                    canceled = true;
                    break;
                }
            }
        }
        ::close(wake[0]);
        ::close(wake[1]);
        if (canceled) return core::fail(core::canceled());
        return reap();
    }

    // No process descriptor: look without collecting, so kill stays safe
    // until the lock is held for the reap.
    std::mutex sleepMutex;
    std::condition_variable_any sleeper;
    while (true) {
        siginfo_t info{};
        int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || info.si_pid == pid_) return reap();
        std::unique_lock lock(sleepMutex);
        sleeper.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; });
        if (stop.stop_requested()) return core::fail(core::canceled());
    }
}

bool ChildProcess::kill() {
    std::lock_guard lock(mutex_);
    if (status_) return false;
    return ::kill(pid_, SIGKILL) == 0;
}

bool ChildProcess::reaped() const {
    std::lock_guard lock(mutex_);
    return status_.has_value();
}

core::Status startDetached(const std::string& program, const std::vector<std::string>& args) {
    auto file = lookPath(program);
    if (!file) return core::fail(file.error());

    // Everything the children need is prepared here: between fork and exec
    // only async-signal-safe calls are allowed.
    std::vector<std::string> argStorage;
    argStorage.push_back(program);
    argStorage.insert(argStorage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStorage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const char* filePath = file->c_str();

    // The grandchild reports a failed exec through this pipe; a successful
    // exec closes it (close-on-exec) and the parent reads end of file.
    int report[2];
    if (!openPipe(report)) return core::fail(startError(program, errno));

    pid_t middle = ::fork();
    if (middle < 0) {
        int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return core::fail(startError(program, err));
    }
    if (middle == 0) {
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild < 0) {
            int err = errno;
            [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
            ::_exit(1);
        }
        if (grandchild > 0) ::_exit(0);

        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        closeInheritedDescriptors(report[1]);
        ::execve(filePath, argv.data(), environ);
        int err = errno;
        [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
        ::_exit(127);
    }

    ::close(report[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof err)) return core::fail(startError(*file, err));
    return {};
}

}  // namespace platform
