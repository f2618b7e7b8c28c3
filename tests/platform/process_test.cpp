/*
 * Starts real child processes and checks what they receive, how their end is reported and how
 * failures to start are worded. Small shell scripts act as the programs; some write what they see
 * to a file, which the test reads back line by line. Children from ChildProcess are collected with
 * wait(), which also makes their output complete. A detached program is not a child of the test,
 * so its output file is polled for a closing line instead.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using testing_support::TempDir;

// Returns the path as a string, ready to be started.
std::string writeScript(const fs::path& path, const std::string& body) {
    // The stream is a temporary and closes at the end of this statement. That matters because
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms(0755));
    return path.string();
}

// A file that does not exist yet reads as empty, which lets waitForFile() poll before the other
// process has created it.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits for a file another process writes last ("done" as its final line).
bool waitForFile(const fs::path& path) {
    // 2000 rounds of 10 ms give the other process about 20 seconds.
    for (int i = 0; i < 2000; ++i) {
        // The newline is part of the match, so a half-written last line does not count.
        if (readFile(path).find("done\n") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Signal 0 sends nothing and only checks that the process exists. One that has ended but has not
// been waited for still counts.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(ChildProcess, StartsWithOnlyItsPathNullStreamsAndTheLaunchersDirectoryAndEnvironment) {
    TempDir dir;
    const fs::path out = dir.path() / "out";
    ::setenv("TARVINE_PROCESS_TEST", "inherited", 1);
    const std::string script = writeScript(dir.path() / "record",
                                           // Read before any redirection, so /proc/$$/fd shows the
                                           // shell's streams as started.
                                           "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                                           "o=" + out.string() + "\n"
                                           "echo \"$0|$#|$(pwd)|$TARVINE_PROCESS_TEST\" >> $o\n"
                                           "echo \"$streams\" >> $o\n"
                                           "if [ -e /proc/$$/fd/57 ]; then echo inherited-57; else echo closed-57; fi >> $o\n"
                                           // The shell blocks signals around its own forks; the
                                           // process itself, once exec'd, shows the mask it got.
                                           "exec grep SigBlk /proc/self/status >> $o\n");

    // A descriptor the launcher left inheritable, and a signal its thread blocks:
    // neither may reach the game.
    int fd = ::open("/dev/zero", O_RDONLY);
    // dup2() never copies the close-on-exec flag, so descriptor 57 would survive an exec unless
    // the start closes it.
    ASSERT_GE(::dup2(fd, 57), 0);
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    // A signal mask passes through fork and exec, so without a reset in the child the game would
    // start with SIGTERM blocked.
    pthread_sigmask(SIG_BLOCK, &block, &previous);

    auto child = platform::ChildProcess::start(script);
    // Restored before any ASSERT can leave the test, so the thread does not keep SIGTERM blocked.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(57);
    ::close(fd);
    ASSERT_TRUE(child) << child.error().message();

    auto status = (*child)->wait();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(status->signal, 0);

    // The lines come in the order the script wrote them: one with path, argument count, directory
    // and variable, three with streams, then descriptor 57 and the signal mask.
    std::istringstream lines(readFile(out));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, script + "|0|" + fs::current_path().string() + "|inherited");
    for (int i = 0; i < 3; ++i) {
        std::getline(lines, line);
        EXPECT_EQ(line, "/dev/null") << "stream " << i;
    }
    std::getline(lines, line);
    EXPECT_EQ(line, "closed-57");
    std::getline(lines, line);
    // The mask is printed as 16 hexadecimal digits, one bit for each signal; all zeros means that
    // none is blocked.
    EXPECT_EQ(line, "SigBlk:\t0000000000000000");
}

TEST(ChildProcess, ReportsTheExitCode) {
    TempDir dir;
    auto child = platform::ChildProcess::start(writeScript(dir.path() / "fail", "exit 3"));
    ASSERT_TRUE(child);
    auto status = (*child)->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 3);
    EXPECT_TRUE((*child)->reaped());
}

TEST(ChildProcess, KillEndsTheProcessAndIsRefusedOnceReaped) {
    TempDir dir;
    // exec replaces the shell with sleep under the same pid, so the kill hits the sleeping process
    // itself and leaves no orphan.
    auto child = platform::ChildProcess::start(writeScript(dir.path() / "forever", "exec sleep 600"));
    ASSERT_TRUE(child);
    auto& process = **child;
    EXPECT_FALSE(process.reaped());
    EXPECT_TRUE(process.kill());

    auto status = process.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    // A process ended by a signal has no exit code, and -1 keeps it apart from a normal exit with
    // 0.
    EXPECT_EQ(status->code, -1);

    // The pid may already belong to someone else: nothing may be sent to it.
    EXPECT_FALSE(process.kill());
    // The system hands out an exit status only once, so a second wait must answer from the one
    // kept.
    auto again = process.wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->signal, SIGKILL);
}

TEST(ChildProcess, WaitEndsOnStopRequestAndLeavesTheProcessRunning) {
    TempDir dir;
    auto child = platform::ChildProcess::start(writeScript(dir.path() / "forever", "exec sleep 600"));
    ASSERT_TRUE(child);
    auto& process = **child;

    std::stop_source stop;
    // Asks for the stop after 50 ms, while the main thread is normally already blocked in wait().
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    auto status = process.wait(stop.get_token());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "context canceled");
    EXPECT_FALSE(process.reaped());
    EXPECT_TRUE(alive(process.pid()));

    // Ends the sleeping process, and shows that a cancelled wait does not prevent a later one from
    // collecting it.
    EXPECT_TRUE(process.kill());
    EXPECT_TRUE(process.wait());
}

TEST(ChildProcess, ConcurrentWaitersAndKillAgreeOnTheEnd) {
    TempDir dir;
    auto child = platform::ChildProcess::start(writeScript(dir.path() / "forever", "exec sleep 600"));
    ASSERT_TRUE(child);
    auto process = *child;

    // Each result is written by one thread and read only after the block, whose end joins all
    // three threads. The kill may come before, between or after the start of the waits, and both
    // must still report SIGKILL.
    core::Result<platform::ExitStatus> a, b;
    {
        std::jthread waiterA([&] { a = process->wait(); });
        std::jthread waiterB([&] { b = process->wait(); });
        std::jthread killer([&] { process->kill(); });
    }
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->signal, SIGKILL);
    EXPECT_EQ(b->signal, SIGKILL);
}

TEST(ChildProcess, StartFailuresNameThePathAndReason) {
    TempDir dir;
    // Mode 0644 lacks the execute bit, hence "Permission denied". A directory gives the same
    // reason, as it cannot be executed either.
    std::ofstream(dir.path() / "plain") << "not a program\n";
    fs::permissions(dir.path() / "plain", fs::perms(0644));
    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {(dir.path() / "missing").string(), "No such file or directory"},
        {(dir.path() / "plain").string(), "Permission denied"},
        {dir.path().string(), "Permission denied"},
    };
    for (const auto& c : cases) {
        auto child = platform::ChildProcess::start(c.path);
        ASSERT_FALSE(child) << c.path;
        // The error comes from start() itself, so a failed exec is not mistaken for a child that
        // started and soon exited.
        EXPECT_EQ(child.error().message(), "cannot start " + c.path + ": " + c.reason);
    }
}

TEST(StartDetached, RunsInItsOwnSessionWithArgumentsAndIsNotOurChild) {
    TempDir dir;
    const fs::path out = dir.path() / "out";
    // Fields 4 and 6 of /proc/PID/stat are the parent and the session. cut splits at spaces, which
    // works because the name of this script contains none.
    const std::string probe = writeScript(dir.path() / "tarvine-detached-probe",
                "stdout=$(readlink /proc/$$/fd/1)\n"
                "o=" + out.string() + "\n"
                "echo \"$0|$*\" >> $o\n"
                "cut -d' ' -f4,6 /proc/$$/stat >> $o\n"
                "echo \"$stdout\" >> $o\n"
                "echo done >> $o\n");

    // Found through PATH, as "open" is.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.path().string() + ":" + oldPath).c_str(), 1);
    // The second argument contains a space and must arrive unsplit by any shell. PATH is restored
    // right after the call, so the lookup has to be finished when it returns.
    auto started = platform::startDetached("tarvine-detached-probe", {"-n", "/Applications/Tarvine Launcher.app"});
    ::setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(waitForFile(out));

    std::istringstream lines(readFile(out));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, probe + "|-n /Applications/Tarvine Launcher.app");
    pid_t parent = 0, session = 0;
    // Extraction skips white space, so the two numbers are read whatever separates them.
    lines >> parent >> session;
    // Another process has taken over as parent, so the launcher never has to collect this one.
    EXPECT_NE(parent, ::getpid());
    EXPECT_NE(session, ::getsid(0));
    lines >> line;
    EXPECT_EQ(line, "/dev/null");
}

TEST(StartDetached, FailsWhenTheProgramCannotBeRun) {
    TempDir dir;
    std::ofstream(dir.path() / "plain") << "not a program\n";
    fs::permissions(dir.path() / "plain", fs::perms(0644));

    auto missing = platform::startDetached((dir.path() / "missing").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "cannot start " + (dir.path() / "missing").string() + ": No such file or directory");

    auto notExecutable = platform::startDetached((dir.path() / "plain").string());
    ASSERT_FALSE(notExecutable);
    EXPECT_EQ(notExecutable.error().message(), "cannot start " + (dir.path() / "plain").string() + ": Permission denied");

    // A bare name is searched for in PATH, and when no directory has it the message says so
    // instead of giving a system error.
    auto unknown = platform::startDetached("tarvine-no-such-program");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "cannot start tarvine-no-such-program: executable file not found in $PATH");
}
