/*
 * Starts the launcher with a merged environment and its standard output on a pipe, then drives it
 * through signals and HTTP calls. The first output line supplies the port and token that
 * callBridge() puts in its requests. Output and exit status are kept in the object, so repeated
 * reads and waits build on earlier results. Waiting for output or exit is bounded by
 * kLauncherDeadlock.
 */
#include "support/launcher_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

extern char** environ;

namespace testing_support {

BridgeAddress parseBridgeAddress(const std::string& line) {
    std::smatch m;
    // The whole line has to match, so extra text before or after the address gives the default
    // result with port 0.
    if (!std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))"))) return {};
    return {std::stoi(m[1]), m[2]};
}

nlohmann::json callBridge(const BridgeAddress& address, const std::string& name, const std::string& args) {
    httplib::Client client("127.0.0.1", address.port);
    client.set_read_timeout(kLauncherDeadlock);
    auto res = client.Post(("/bridge/call/" + name + "?token=" + address.token).c_str(), args, "application/json");
    if (!res) return {{"transport", name + ": " + httplib::to_string(res.error())}};
    if (res->status != 200) return {{"transport", name + ": HTTP " + std::to_string(res->status) + " " + res->body}};
    // With exceptions turned off, a 200 answer that is not valid JSON comes back as a discarded
    // value instead of throwing.
    return nlohmann::json::parse(res->body, nullptr, false);
}

LauncherProcess::LauncherProcess(Options options) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (const auto eq = entry.find('='); eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Applied after the inherited variables, so these win: an entry HOME="" drops HOME, while
    // HOME="/tmp/x" replaces it.
    for (const auto& [k, v] : options.env) {
        if (v.empty()) merged.erase(k);
        else merged[k] = v;
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers refer into envStrings, which must stay unchanged until posix_spawn returns.
    // The same holds for argv and argStrings.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings{options.executable.string()};
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int out[2];
    // pipe + FD_CLOEXEC rather than pipe2, which macOS lacks.
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(out[1], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on standard output does not inherit FD_CLOEXEC, so it survives the exec while
    // both original pipe ends close in the child. The parent closes its write end after spawning;
    // otherwise reading would never reach end of stream.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (!options.stderrFile.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn returns the error number itself, so strerror takes rc and not errno.
    if (rc != 0) {
        ::close(out[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + argStrings[0] + ": " + std::strerror(rc));
    }
    stdout_ = out[0];
}

LauncherProcess::~LauncherProcess() {
    // A stored status means the process was already reaped and its pid may belong to another one,
    // so it must not be signalled. Otherwise waitpid after the kill avoids leaving a zombie.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
}

std::string LauncherProcess::readStdout(const std::function<bool(const std::string&)>& until) {
    const auto deadline = std::chrono::steady_clock::now() + kLauncherDeadlock;
    // The condition sees all output gathered so far, so text read by an earlier call can satisfy
    // it without another read. Polling for 100 ms at a time lets the deadline be noticed when the
    // launcher is silent.
    while (stdout_ >= 0 && !until(out_) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{stdout_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
        if (n <= 0) break;
        out_.append(buffer, static_cast<std::size_t>(n));
    }
    return out_;
}

std::string LauncherProcess::firstLine() {
    const std::string all = readStdout([](const std::string& s) { return s.find('\n') != std::string::npos; });
    // Without a newline, find gives npos and substr returns everything read.
    return all.substr(0, all.find('\n'));
}

const BridgeAddress& LauncherProcess::address() {
    // A line that fails to parse is cached too, so ready() stays false on later calls.
    if (!address_) address_ = parseBridgeAddress(firstLine());
    return *address_;
}

void LauncherProcess::signal(int signalNumber) { ::kill(pid_, signalNumber); }

std::optional<int> LauncherProcess::wait() {
    // A child can be reaped once, so the first status is kept and returned to later callers.
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + kLauncherDeadlock;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG returns 0 while the child runs, which keeps the deadline in force where a
        // blocking wait would not.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

bool exitedWith(const std::optional<int>& status, int code) {
    // False as well when wait() timed out or a signal ended the process.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

bool endedBySignal(const std::optional<int>& status) { return status && WIFSIGNALED(*status); }

}  // namespace testing_support
