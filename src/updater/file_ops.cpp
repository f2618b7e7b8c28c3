#include "updater/file_ops.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace updater {

core::Error systemError(const std::string& operation, const std::string& path) {
    return core::systemError(operation, path, errno);
}

void FileDescriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

core::Status makeDirectories(const std::string& dir, mode_t mode) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        // The stat succeeded, so errno holds no reason of its own for systemError to report.
        errno = ENOTDIR;
        return core::fail(systemError("mkdir", dir));
    }
    // Create the parent first; the trailing separators of `dir` are not a level of their own.
    std::string parent = dir;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    // For "a/b//" the trimmed text is "a/b" and the recursion gets "a". A slash at position 0 ends
    // it, as the root needs no creating.
    auto slash = parent.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto st2 = makeDirectories(parent.substr(0, slash), mode); !st2) return st2;
    }
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    // Saved because the stat below may overwrite it.
    const int err = errno;
    // Someone else may have made it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    errno = err;
    return core::fail(systemError("mkdir", dir));
}

core::Status writeAll(int fd, std::span<const char> bytes, const std::string& path, std::size_t& accepted) {
    accepted = 0;
    while (accepted < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + accepted, bytes.size() - accepted);
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::fail(systemError("write", path));
        }
        if (n == 0) {
            // A write that takes nothing sets no errno, and retrying it could loop forever.
            errno = ENOSPC;
            return core::fail(systemError("write", path));
        }
        accepted += static_cast<std::size_t>(n);
    }
    return {};
}

std::optional<std::int64_t> fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace updater

namespace updater {

bool readAt(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace updater
