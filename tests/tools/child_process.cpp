/*
 * Starts a program with its standard streams on pipes and in a process group of its own, and
 * collects what it writes. The constructor spawns it and feeds the input, readLine takes lines
 * while it runs, and wait reaps it, kills what is left of the group, reads both pipes to their end
 * and records the status. The recorded status tells later wait calls and the destructor that the
 * process is already reaped.
 */
#include "child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tools_test {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::string input, std::vector<std::string> extraEnv) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of the program; the dup2 actions below give it
    // copies as 0, 1 and 2 without that flag. If it inherited in[1], it would never see the end of
    // its own input.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    // The test runner may block signals; the program must start with a clean mask.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // An ignored signal stays ignored across exec, so the ones the tests rely on are set back to
    // their default action.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid. That is why kill with -pid_
    // reaches the program and its children but not the test runner.
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (auto& extra : extraEnv) env.push_back(std::move(extra));
    std::vector<char*> argvPtrs, envPtrs;
    // The pointers lead into the strings of argv and env, so neither vector may change until the
    // spawn has returned.
    for (auto& a : argv) argvPtrs.push_back(a.data());
    argvPtrs.push_back(nullptr);
    for (auto& e : env) envPtrs.push_back(e.data());
    envPtrs.push_back(nullptr);

    const int rc = posix_spawnp(&pid_, argv[0].c_str(), &actions, &attributes, argvPtrs.data(), envPtrs.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent also gives up its copies of the child's ends: while a write end stays open, drain
    // would never see the end of that pipe.
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        // posix_spawnp returns the error number instead of setting errno. The destructor does not
        // run after a throw here, hence the closes above.
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    outFd_ = out[0];
    errFd_ = err[0];
    // Small inputs only: the pipe buffer takes them whole.
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {}
    ::close(in[1]);
}

ChildProcess::~ChildProcess() {
    if (!status_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        wait();
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        // Buffered lines are handed out before the deadline is looked at. From "abc\ndef" the call
        // returns "abc" and "def" stays pending until its newline arrives.
        if (const auto newline = pendingOut_.find('\n'); newline != std::string::npos) {
            std::string line = pendingOut_.substr(0, newline);
            pendingOut_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || outFd_ < 0) return std::nullopt;
        pollfd p{outFd_, POLLIN, 0};
        // A time-out or an interrupted poll goes round again, and the deadline check above ends
        // the loop.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(outFd_, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        out_.append(buffer, static_cast<std::size_t>(n));
        pendingOut_.append(buffer, static_cast<std::size_t>(n));
    }
}

void ChildProcess::signal(int signalNumber) { ::kill(pid_, signalNumber); }

void ChildProcess::signalGroup(int signalNumber) { ::kill(-pid_, signalNumber); }

void ChildProcess::drain() {
    // Read both pipes to their end; the program (and anything it started) has closed them.
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) break;
        for (auto& p : fds) {
            // A hang-up can arrive with data still in the pipe, so it is read like input until
            // read returns 0.
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n <= 0) {
                // poll skips negative descriptors, so a finished pipe drops out while the other is
                // still read.
                p.fd = -1;
                --open;
            } else {
                (p.fd == outFd_ ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
}

int ChildProcess::wait() {
    if (status_) return *status_;
    int raw = 0;
    // Reaping comes first: an unreaped program still belongs to its group, and the existence test
    // with signal 0 would count it as a leftover.
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {}
    // Anything the program left running in its group would hold the pipes open.
    leftovers_ = ::kill(-pid_, 0) == 0;
    ::kill(-pid_, SIGKILL);
    drain();
    // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return *status_;
}

RunResult runProgram(std::vector<std::string> argv, std::string input, std::vector<std::string> extraEnv) {
    ChildProcess child(std::move(argv), std::move(input), std::move(extraEnv));
    const int status = child.wait();
    return {status, child.output(), child.errors()};
}

// Binding to port 0 lets the kernel choose a free port, and getsockname tells which. The socket is
// closed before the return, so the port is not reserved for the caller.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace tools_test
