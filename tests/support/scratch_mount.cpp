/*
 * Gives a test a directory on a volume with the properties it needs: a tmpfs with chosen options,
 * or a file system that ignores letter case, served by a helper process through FUSE. Both
 * factories return an owner whose destructor takes down the mount and the helper, or null with the
 * reason in `why`. Mounting first tries to give the process a private mount namespace.
 */
#include "support/scratch_mount.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>

namespace fs = std::filesystem;

namespace testing_support {
#ifdef __linux__
namespace {

// Takes a mount namespace of this process's own, once, with nothing of it
// propagated back. It cannot once threads share the process's file system
// information; mounts are then made where everyone sees them, and only the
// destructor takes them away.
void privateMounts() {
    // A static initialiser runs once, however many mounts are made.
    static const bool taken = [] {
        if (::unshare(CLONE_NEWNS) != 0) return false;
        // A new namespace can still share mount events with the old one; marking the whole tree
        // private stops that.
        return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    (void)taken;
}

}  // namespace
#endif

// Creates a file under one spelling and looks it up under another; only a volume that folds case
// finds it.
bool ignoresLetterCase(const fs::path& dir) {
    const fs::path probe = dir / "Letter-Case-Probe";
    std::ofstream(probe) << "x";
    std::error_code ec;
    const bool same = fs::exists(dir / "letter-case-probe", ec);
    fs::remove(probe, ec);
    return same;
}

std::unique_ptr<ScratchMount> ScratchMount::tmpfs(const fs::path& dir, const std::string& options, std::string& why) {
    fs::create_directories(dir);
#ifdef __linux__
    privateMounts();
    if (::mount("tarvine-test", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why = "cannot mount a tmpfs here (the test needs root): " + std::string(std::strerror(errno));
        return nullptr;
    }
    std::unique_ptr<ScratchMount> volume(new ScratchMount(dir));
    volume->mounted_ = true;
    return volume;
#else
    (void)options;
    why = "a tmpfs can be mounted only on Linux";
    return nullptr;
#endif
}

std::unique_ptr<ScratchMount> ScratchMount::caseInsensitive(const fs::path& dir, const fs::path& backing,
                                                            std::string& why) {
    fs::create_directories(dir);
    // A directory that already ignores case is used as it is, with no mount and no helper.
    if (ignoresLetterCase(dir)) return std::unique_ptr<ScratchMount>(new ScratchMount(dir));
#if defined(__linux__) && defined(TARVINE_CASEFOLD_FS)
    fs::create_directories(backing);
    privateMounts();
    int ready[2];
    // Close-on-exec keeps the read end out of the helper; the child clears the flag on the write
    // end, whose number it passes as an argument.
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        why = "pipe: " + std::string(std::strerror(errno));
        return nullptr;
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        why = "fork: " + std::string(std::strerror(errno));
        ::close(ready[0]);
        ::close(ready[1]);
        return nullptr;
    }
    if (child == 0) {
        // The file system goes (and unmounts) with the test, however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before the death signal was set up, no signal would come; a changed
        // parent process shows that.
        if (::getppid() != parent) ::_exit(1);
        ::fcntl(ready[1], F_SETFD, 0);
        const std::string readyFd = std::to_string(ready[1]);
        ::execl(TARVINE_CASEFOLD_FS, TARVINE_CASEFOLD_FS, backing.c_str(), dir.c_str(), readyFd.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    char byte = 0;
    ssize_t n;
    do {
        // One byte means the mount is ready. Zero means the helper ended without writing, which
        // can be seen only because the parent has closed its own write end.
        n = ::read(ready[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    // Owned from here on, so an early return also cleans up through the destructor.
    std::unique_ptr<ScratchMount> volume(new ScratchMount(dir));
    volume->helper_ = child;
    if (n != 1) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // The child has been reaped, so the destructor must not signal a process number that may
        // since belong to another.
        volume->helper_ = -1;
        // A helper killed by signal 9 is reported as 137, that is 128 + 9; one that could not be
        // started gives 127.
        why = "cannot mount the case-insensitive test file system (FUSE needs /dev/fuse and root): " TARVINE_CASEFOLD_FS
              " ended with status " +
              std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        return nullptr;
    }
    volume->mounted_ = true;
    if (!ignoresLetterCase(dir)) {
        why = "the test file system at " + dir.string() + " does not ignore letter case";
        return nullptr;
    }
    return volume;
#else
    (void)backing;
    why = "the volume of " + dir.string() +
          " tells letter case apart, and the FUSE file system that would not was not built (libfuse3-dev missing)";
    return nullptr;
#endif
}

ScratchMount::~ScratchMount() {
#ifdef __linux__
    // A volume still in use refuses a plain unmount; the lazy one detaches it now and finishes
    // once it is no longer busy.
    if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
#endif
    if (helper_ > 0) {
        ::kill(helper_, SIGTERM);
        int status = 0;
        // Waiting reaps the helper, and a wait interrupted by a signal is repeated.
        while (::waitpid(helper_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace testing_support
