/*
 * Turns paths relative to the install directory into open descriptors, starting from the root
 * descriptor that open stores, so later lookups do not depend on what the root's path names by
 * then. openFile goes through openParent, which splits off the last name and hands the rest to
 * openDirectory. On Linux that first tries a single openat2 call; where the call is unavailable, a
 * link is met or a component has to be made, it walks name by name instead.
 */
#include "updater/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <optional>

namespace updater {
namespace {

#ifdef __linux__
// openat2 with every component resolved inside `dirfd` and no link followed.
// Nothing when the kernel lacks the call, so the walk below is used instead.
std::optional<int> openBeneath(int dirfd, const std::string& relative, int flags) {
    // Shared by the whole process, so one ENOSYS or EPERM ends further attempts. Other failures
    // come back as a negative value with errno intact, which openDirectory reads to choose between
    // failing and walking.
    static std::atomic<bool> unavailable{false};
    if (unavailable) return std::nullopt;
    open_how how{};
    how.flags = static_cast<__u64>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof how);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {  // EPERM: a seccomp filter that forbids it
        unavailable = true;
        return std::nullopt;
    }
    return static_cast<int>(fd);
}
#endif

bool isLink(int dirfd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Covers the last component of a path, which is enough for the walk because it opens a single name
// at a time.
constexpr int kNoFollow =
#ifdef O_NOFOLLOW_ANY
    O_NOFOLLOW | O_NOFOLLOW_ANY;
#else
    O_NOFOLLOW;
#endif

}  // namespace

core::Error linkInTheWay(const std::string& displayPath) {
    return core::Error("refusing to pass the symbolic link " + displayPath +
                       ": it was not installed by the launcher");
}

core::Result<InstallRoot> InstallRoot::open(const std::string& path, bool create) {
    if (create) {
        if (auto made = makeDirectories(path, 0755); !made) return core::fail(made.error());
    }
    InstallRoot root;
    // Trailing slashes are dropped for display, which adds its own: "/games//" becomes "/games",
    // while a lone "/" stays.
    root.path_ = path;
    while (root.path_.size() > 1 && root.path_.back() == '/') root.path_.pop_back();
    root.fd_ = FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.fd_) return core::fail(systemError("open", path));
    return root;
}

std::string InstallRoot::display(std::string_view relative) const {
    if (relative.empty()) return path_;
    return path_ + "/" + std::string(relative);
}

core::Result<FileDescriptor> InstallRoot::openDirectory(std::string_view relative, bool create) const {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    std::string rel(relative);
    if (rel.empty()) {
        // The caller gets a descriptor of its own to close, and the root's stays open for later
        // lookups.
        FileDescriptor dup(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
        if (!dup) return core::fail(systemError("open", path_));
        return dup;
    }
#ifdef __linux__
    if (auto fd = openBeneath(fd_.get(), rel, flags)) {
        if (*fd >= 0) return FileDescriptor(*fd);
        // Missing components are made by the walk; every other failure is final
        // except a link, which the walk names precisely.
        if (!(errno == ENOENT && create) && errno != ELOOP && errno != EXDEV)
            return core::fail(systemError("open", display(rel)));
    }
#endif
    // One component at a time, each opened relative to the one before and
    // refused when it is a link.
    FileDescriptor current(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!current) return core::fail(systemError("open", path_));
    std::size_t pos = 0;
    while (pos < rel.size()) {
        std::size_t end = rel.find('/', pos);
        // The last name has no slash after it. For "a/b" the passes give "a" with end 1, then "b"
        // with end 3, and pos becomes 4, past the size, which ends the loop.
        if (end == std::string::npos) end = rel.size();
        const std::string name = rel.substr(pos, end - pos);
        const std::string sofar = rel.substr(0, end);
        pos = end + 1;
        if (name.empty() || name == "." || name == "..")
            return core::fail("invalid path \"" + rel + "\" inside the install directory");
        int next = ::openat(current.get(), name.c_str(), flags | kNoFollow);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST means something else made the name since the failed open. It is accepted here
            // because the open below still refuses a link or a plain file.
            if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
                return core::fail(systemError("mkdir", display(sofar)));
            next = ::openat(current.get(), name.c_str(), flags | kNoFollow);
        }
        if (next < 0) {
            // The lookup in isLink can overwrite errno, so the open's own reason is kept for the
            // message. The entry is examined because errno alone does not reliably tell a link
            // from another non-directory.
            const int err = errno;
            if (isLink(current.get(), name)) return core::fail(linkInTheWay(display(sofar)));
            errno = err;
            return core::fail(systemError("open", display(sofar)));
        }
        current = FileDescriptor(next);
    }
    return current;
}

core::Result<std::pair<FileDescriptor, std::string>> InstallRoot::openParent(std::string_view relative,
                                                                            bool create) const {
    const std::size_t slash = relative.rfind('/');
    // "a/b/c" gives parent "a/b" and leaf "c"; a bare "c" gives an empty parent, which
    // openDirectory answers with the root.
    std::string_view parent = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    std::string leaf(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    auto dir = openDirectory(parent, create);
    if (!dir) return core::fail(dir.error());
    return std::pair<FileDescriptor, std::string>(std::move(*dir), std::move(leaf));
}

core::Result<FileDescriptor> InstallRoot::openFile(std::string_view relative) const {
    auto parent = openParent(relative, false);
    if (!parent) return core::fail(parent.error());
    // O_NOFOLLOW guards just the leaf; the folders before it were already checked when the parent
    // was opened.
    int fd = ::openat(parent->first.get(), parent->second.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const int err = errno;
        if (isLink(parent->first.get(), parent->second)) return core::fail(linkInTheWay(display(relative)));
        errno = err;
        return core::fail(systemError("open", display(relative)));
    }
    return FileDescriptor(fd);
}

}  // namespace updater
