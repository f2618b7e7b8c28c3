/*
 * Runs platform::replaceExecutable on real files in temporary directories: a plain target, a
 * symlinked one, a missing one, injected link and rename failures, a kill after a chosen step, and
 * a directory without write permission. The tests write a target, often with leftover side files,
 * make the call, then compare bytes, modes and side files. Faults enter through ReplaceFileOps,
 * whose link, rename or afterStep a test overrides. Where a process must die or give up root, the
 * call runs in a forked child and the parent judges the outcome.
 */
#include "platform/self_replace.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using testing_support::TempDir;

// The unnamed stream is destroyed at the end of its statement, so the bytes are flushed and the
// file is closed before the mode is set. A file made by ofstream gets no execute bits, hence the
// explicit mode; 0755 lets the scripts be run.
void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0755)) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type: a regular file's
// 0100755 becomes 0755. If stat fails, the zeroed struct gives 0.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}
}  // namespace

TEST(ReplaceExecutable, PutsTheNewBytesInPlaceAndLeavesNoSideFiles) {
    TempDir dir;
    const fs::path target = dir.path() / "launcher";
    writeFile(target, "old launcher");
    // Left behind by an earlier failed attempt, with a mode that would make
    // the new launcher unrunnable if it were kept.
    writeFile(dir.path() / ".launcher.old", "older launcher");
    writeFile(dir.path() / ".launcher.new", "half written", fs::perms(0600));

    ::umask(077);
    // A umask of 077 would cut a file created with 0755 down to 0700, so the 0755 checked below
    // shows that the mode does not depend on the umask. It is process-wide, so it is set again
    // before an assertion can leave the test.
    auto st = platform::replaceExecutable(target.string(), "new launcher");
    ::umask(022);
    ASSERT_TRUE(st) << st.error().message();

    EXPECT_EQ(readFile(target), "new launcher");
    EXPECT_EQ(modeOf(target), 0755u);
    EXPECT_FALSE(fs::exists(dir.path() / ".launcher.new"));
    EXPECT_FALSE(fs::exists(dir.path() / ".launcher.old"));
}

TEST(ReplaceExecutable, ReplacesTheLinksTargetNotTheLink) {
    TempDir dir;
    fs::create_directory(dir.path() / "real");
    writeFile(dir.path() / "real" / "launcher", "old launcher");
    fs::create_symlink(dir.path() / "real" / "launcher", dir.path() / "link");

    auto st = platform::replaceExecutable((dir.path() / "link").string(), "new launcher");
    ASSERT_TRUE(st) << st.error().message();

    EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
    EXPECT_EQ(readFile(dir.path() / "real" / "launcher"), "new launcher");
    EXPECT_FALSE(fs::exists(dir.path() / ".link.new"));
}

TEST(ReplaceExecutable, MissingTargetFailsBeforeWritingAnything) {
    TempDir dir;
    auto st = platform::replaceExecutable((dir.path() / "launcher").string(), "new launcher");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "resolve " + (dir.path() / "launcher").string() + ": No such file or directory");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ReplaceExecutable, AFailedStepLeavesTheOldLauncherInPlace) {
    struct Case {
        const char* name;
        bool failLink;
        bool failRename;
        std::string error;  // after the directory
    } cases[] = {
        {"link fails", true, false, "link {dir}/launcher {dir}/.launcher.old"},
        {"rename fails", false, true, "rename {dir}/.launcher.new {dir}/launcher"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path target = dir.path() / "launcher";
        writeFile(target, "old launcher");

        platform::ReplaceFileOps ops;
        ops.link = [&](const char* from, const char* to) {
            // The comma sets errno first and then yields -1, the way the real call reports an
            // error. The text of EXDEV in the message then shows that this injected failure is the
            // one reported.
            if (c.failLink) return errno = EXDEV, -1;
            return ::link(from, to);
        };
        ops.rename = [&](const char* from, const char* to) {
            if (c.failRename) return errno = EXDEV, -1;
            return ::rename(from, to);
        };
        auto st = platform::replaceExecutable(target.string(), "new launcher", ops);
        ASSERT_FALSE(st);
        std::string expected = c.error;
        for (std::size_t at; (at = expected.find("{dir}")) != std::string::npos;) expected.replace(at, 5, dir.path().string());
        EXPECT_EQ(st.error().message(), expected + ": " + std::strerror(EXDEV));
        EXPECT_EQ(readFile(target), "old launcher");
        EXPECT_EQ(readFile(dir.path() / ".launcher.new"), "new launcher");
        // When link fails this name was not created; when rename fails the real link had already
        // created it, so the failure path has to remove it again. The written .launcher.new stays
        // behind in both cases.
        EXPECT_FALSE(fs::exists(dir.path() / ".launcher.old"));
    }
}

// The process is killed (SIGKILL, nothing runs after it) at each point of the
// replacement in turn. Whatever point, the launcher's path holds a launcher
// that runs, and the next replacement cleans up what was left.
TEST(ReplaceExecutable, KilledBetweenAnyTwoStepsLeavesARunnableLauncher) {
    using platform::ReplaceStep;
    // Rename is the turning point: up to OldLinked the path still names the old script, and from
    // Renamed on it names the new one.
    struct Case {
        ReplaceStep step;
        const char* name;
        const char* runs;  // which launcher answers at the path afterwards
    } cases[] = {
        {ReplaceStep::NewWritten, "new file written", "old"},
        {ReplaceStep::StaleOldRemoved, "stale old copy removed", "old"},
        {ReplaceStep::OldLinked, "old launcher linked aside", "old"},
        {ReplaceStep::Renamed, "new launcher renamed in", "new"},
        {ReplaceStep::OldRemoved, "old copy removed", "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path target = dir.path() / "launcher";
        writeFile(target, "#!/bin/sh\necho old\n");
        writeFile(dir.path() / ".launcher.old", "#!/bin/sh\necho stale\n");

        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            platform::ReplaceFileOps ops;
            // Runs in the child. SIGKILL ends it on the spot, without destructors or cleanup, so
            // the files stay as that step left them.
            ops.afterStep = [&](ReplaceStep reached) {
                if (reached == c.step) ::raise(SIGKILL);
            };
            (void)platform::replaceExecutable(target.string(), "#!/bin/sh\necho new\n", ops);
            ::_exit(3);  // the step was never reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the replacement was not stopped there";

        FILE* run = ::popen((target.string() + " 2>&1").c_str(), "r");
        ASSERT_NE(run, nullptr);
        char line[64] = {};
        const bool read = std::fgets(line, sizeof line, run) != nullptr;
        // The stream is closed before `read` is asserted, so an early return does not leave it
        // open. A zero status means that the script could be run and ended normally.
        EXPECT_EQ(::pclose(run), 0);
        ASSERT_TRUE(read);
        EXPECT_EQ(std::string(line), std::string(c.runs) + "\n");

        auto again = platform::replaceExecutable(target.string(), "#!/bin/sh\necho newer\n");
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(readFile(target), "#!/bin/sh\necho newer\n");
        EXPECT_FALSE(fs::exists(dir.path() / ".launcher.new"));
        EXPECT_FALSE(fs::exists(dir.path() / ".launcher.old"));
    }
}

// A directory the launcher may not write: mode bits do not stop root, so as
// root the replacement runs in a child that has dropped to an ordinary user.
TEST(ReplaceExecutable, UnwritableDirectoryLeavesTheTargetUntouched) {
    struct Case {
        const char* name;
        bool staleNewFile;       // a writable .NAME.new is already there
        std::string failingStep;
    } cases[] = {
        {"no room for .new", false, "open "},
        {"target cannot be replaced", true, "rename "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path bin = dir.path() / "bin";
        fs::create_directory(bin);
        const fs::path target = bin / "launcher";
        writeFile(target, "old launcher");
        writeFile(bin / ".launcher.old", "older launcher");
        if (c.staleNewFile) {
            writeFile(bin / ".launcher.new", "stale", fs::perms(0644));
            // The child runs as user 65534 and must be able to write this file, otherwise this
            // case would stop at open like the first one.
            if (::geteuid() == 0) ASSERT_EQ(::chown((bin / ".launcher.new").c_str(), 65534, 65534), 0);
        }
        // The ordinary user needs search permission here to reach bin. With 0555, bin can be
        // listed and entered, but names in it cannot be created, renamed or removed.
        fs::permissions(dir.path(), fs::perms(0755));
        fs::permissions(bin, fs::perms(0555));

        std::string message;
        if (::geteuid() != 0) {
            auto st = platform::replaceExecutable(target.string(), "new launcher");
            ASSERT_FALSE(st);
            message = st.error().message();
        } else {
            int pipeFds[2];
            ASSERT_EQ(::pipe(pipeFds), 0);
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(pipeFds[0]);
                // The group goes first, because setgid would be refused once setuid has given up
                // root. Exit code 2 marks a failure to drop, 1 a replacement that succeeded, and 0
                // the failure this test expects.
                if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
                auto st = platform::replaceExecutable(target.string(), "new launcher");
                std::string text = st ? std::string() : st.error().message();
                [[maybe_unused]] auto n = ::write(pipeFds[1], text.data(), text.size());
                ::_exit(st ? 1 : 0);
            }
            ::close(pipeFds[1]);
            // The parent has closed its own write end, so read returns 0 once the child has ended;
            // with that end open the loop would not finish.
            char buffer[1024];
            ssize_t n;
            while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) message.append(buffer, static_cast<std::size_t>(n));
            ::close(pipeFds[0]);
            int status = 0;
            ::waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_EQ(WEXITSTATUS(status), 0) << "the replacement did not fail as an ordinary user";
        }

        EXPECT_EQ(message.rfind(c.failingStep, 0), 0u) << message;
        EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
        EXPECT_EQ(readFile(target), "old launcher");
        EXPECT_EQ(readFile(bin / ".launcher.old"), "older launcher");  // its removal failed and was ignored
        if (c.staleNewFile) {
            // Writing into an existing file needs no write permission on its directory, so the new
            // bytes got in before rename was refused.
            EXPECT_EQ(readFile(bin / ".launcher.new"), "new launcher");
        } else {
            EXPECT_FALSE(fs::exists(bin / ".launcher.new"));
        }
    }
}
