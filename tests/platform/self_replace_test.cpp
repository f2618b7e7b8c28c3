#include "platform/self_replace.hpp"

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

namespace fs = std::filesystem;

namespace {

struct TempDir {
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tarvine-replace-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
    fs::path path;
};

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

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

bool endsWith(const char* text, const char* suffix) {
    std::string_view t(text), s(suffix);
    return t.size() >= s.size() && t.substr(t.size() - s.size()) == s;
}

}  // namespace

TEST(ReplaceExecutable, PutsTheNewBytesInPlaceAndLeavesNoSideFiles) {
    TempDir dir;
    const fs::path target = dir.path / "launcher";
    writeFile(target, "old launcher");
    // Left behind by an earlier failed attempt, with a mode that would make
    // the new launcher unrunnable if it were kept.
    writeFile(dir.path / ".launcher.old", "older launcher");
    writeFile(dir.path / ".launcher.new", "half written", fs::perms(0600));

    ::umask(077);
    auto st = platform::replaceExecutable(target.string(), "new launcher");
    ::umask(022);
    ASSERT_TRUE(st) << st.error().message();

    EXPECT_EQ(readFile(target), "new launcher");
    EXPECT_EQ(modeOf(target), 0755u);
    EXPECT_FALSE(fs::exists(dir.path / ".launcher.new"));
    EXPECT_FALSE(fs::exists(dir.path / ".launcher.old"));
}

TEST(ReplaceExecutable, ReplacesTheLinksTargetNotTheLink) {
    TempDir dir;
    fs::create_directory(dir.path / "real");
    writeFile(dir.path / "real" / "launcher", "old launcher");
    fs::create_symlink(dir.path / "real" / "launcher", dir.path / "link");

    auto st = platform::replaceExecutable((dir.path / "link").string(), "new launcher");
    ASSERT_TRUE(st) << st.error().message();

    EXPECT_TRUE(fs::is_symlink(dir.path / "link"));
    EXPECT_EQ(readFile(dir.path / "real" / "launcher"), "new launcher");
    EXPECT_FALSE(fs::exists(dir.path / ".link.new"));
}

TEST(ReplaceExecutable, MissingTargetFailsBeforeWritingAnything) {
    TempDir dir;
    auto st = platform::replaceExecutable((dir.path / "launcher").string(), "new launcher");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "resolve " + (dir.path / "launcher").string() + ": No such file or directory");
    EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(ReplaceExecutable, FailedRenameOfTheNewFileRollsBack) {
    struct Case {
        const char* name;
        bool rollbackFails;
    } cases[] = {{"rollback succeeds", false}, {"rollback fails too", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path target = dir.path / "launcher";
        writeFile(target, "old launcher");

        platform::ReplaceFileOps ops;
        ops.rename = [&](const char* from, const char* to) {
            if (endsWith(from, "/.launcher.new") || (c.rollbackFails && endsWith(from, "/.launcher.old"))) {
                errno = EXDEV;
                return -1;
            }
            return ::rename(from, to);
        };
        auto st = platform::replaceExecutable(target.string(), "new launcher", ops);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "rename " + (dir.path / ".launcher.new").string() + " " + target.string() +
                                            ": " + std::strerror(EXDEV));
        EXPECT_EQ(readFile(dir.path / ".launcher.new"), "new launcher");
        if (c.rollbackFails) {
            EXPECT_FALSE(fs::exists(target));
            EXPECT_EQ(readFile(dir.path / ".launcher.old"), "old launcher");
        } else {
            EXPECT_EQ(readFile(target), "old launcher");
            EXPECT_FALSE(fs::exists(dir.path / ".launcher.old"));
        }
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
        {"target cannot be moved aside", true, "rename "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path bin = dir.path / "bin";
        fs::create_directory(bin);
        const fs::path target = bin / "launcher";
        writeFile(target, "old launcher");
        writeFile(bin / ".launcher.old", "older launcher");
        if (c.staleNewFile) {
            writeFile(bin / ".launcher.new", "stale", fs::perms(0644));
            if (::geteuid() == 0) ASSERT_EQ(::chown((bin / ".launcher.new").c_str(), 65534, 65534), 0);
        }
        fs::permissions(dir.path, fs::perms(0755));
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
                if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
                auto st = platform::replaceExecutable(target.string(), "new launcher");
                std::string text = st ? std::string() : st.error().message();
                [[maybe_unused]] auto n = ::write(pipeFds[1], text.data(), text.size());
                ::_exit(st ? 1 : 0);
            }
            ::close(pipeFds[1]);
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
            EXPECT_EQ(readFile(bin / ".launcher.new"), "new launcher");
        } else {
            EXPECT_FALSE(fs::exists(bin / ".launcher.new"));
        }
    }
}
