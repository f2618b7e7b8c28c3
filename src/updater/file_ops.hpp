// Small POSIX file helpers of the download engine, with error texts in the
// form "<operation> <path>: <reason>".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"
#include "core/system_error.hpp"

namespace updater {

using core::systemError;
// The error of the failed system call `operation` on `path`, from errno.
core::Error systemError(const std::string& operation, const std::string& path);

// Owns one open file descriptor.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor; the close's own failure is ignored.
    void reset();

private:
    int fd_ = -1;
};

// Creates `dir` and any missing parents with `mode` (less the umask).
core::Status makeDirectories(const std::string& dir, mode_t mode);

// Writes all of `bytes` to `fd`, retrying short writes. `accepted` receives the
// count the file took, also when the write fails part-way.
core::Status writeAll(int fd, std::span<const char> bytes, const std::string& path, std::size_t& accepted);

// Reads exactly `out.size()` bytes at `offset` of `fd`; false when the file
// ends before them or cannot be read.
bool readAt(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

// Size of the file at `path` following links, or nothing when it cannot be read.
std::optional<std::int64_t> fileSize(const std::string& path);
// Whether anything (any kind of file, a dangling link included) is at `path`.
bool pathExists(const std::string& path);

}  // namespace updater
