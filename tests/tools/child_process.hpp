// A program run by a test, with its standard output and error captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tools_test {

class ChildProcess {
public:
    // Starts `argv` with `input` on its standard input (closed after writing)
    // and `extraEnv` ("NAME=value") added to this process's environment.
    ChildProcess(std::vector<std::string> argv, std::string input = {}, std::vector<std::string> extraEnv = {});
    ~ChildProcess();  // kills the program if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The next line of standard output, or nothing if the output ended first
    // or no line came within `patience`.
    std::optional<std::string> readLine(std::chrono::seconds patience = std::chrono::seconds(60));
    void signal(int signalNumber);
    // To the program and everything it started, as Ctrl+C on a terminal does.
    void signalGroup(int signalNumber);
    // Waits for the end; the exit status, or 128 + the signal that ended it.
    int wait();
    // Whether anything the program started was still running when it ended
    // (after wait(); such processes are killed then).
    bool leftoverProcesses() const { return leftovers_; }
    // Everything on standard output / error (after wait()).
    const std::string& output() const { return out_; }
    const std::string& errors() const { return err_; }

private:
    void drain();
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string pendingOut_;
    std::string err_;
    std::optional<int> status_;
    bool leftovers_ = false;
};

// Runs a program to its end.
struct RunResult {
    int status;
    std::string out;
    std::string err;
};
RunResult runProgram(std::vector<std::string> argv, std::string input = {}, std::vector<std::string> extraEnv = {});

// A loopback port that nothing listened on a moment ago.
int freeLoopbackPort();

}  // namespace tools_test
