#include "platform/self_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/system_error.hpp"

namespace platform {
namespace {

core::Status writeExecutable(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return core::fail(core::systemError("open", path, errno));
    // A stale file of the same name keeps its old mode through O_CREAT, and
    // the umask may strip bits: the new launcher must be runnable regardless.
    if (::fchmod(fd, 0755) != 0) {
        int err = errno;
        ::close(fd);
        return core::fail(core::systemError("chmod", path, err));
    }
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return core::fail(core::systemError("write", path, err));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The rename below must never put an unwritten file under the launcher's name.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return core::fail(core::systemError("sync", path, err));
    }
    if (::close(fd) != 0) return core::fail(core::systemError("close", path, errno));
    return {};
}

}  // namespace

core::Status replaceExecutable(const std::string& target, std::string_view bytes) {
    return replaceExecutable(target, bytes, ReplaceFileOps{[](const char* from, const char* to) { return ::rename(from, to); }});
}

core::Status replaceExecutable(const std::string& target, std::string_view bytes, const ReplaceFileOps& ops) {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(target, ec);
    if (ec) return core::fail("resolve " + target + ": " + ec.message());

    const std::string path = resolved.string();
    const std::string dir = resolved.parent_path().string();
    const std::string name = resolved.filename().string();
    const std::string newPath = dir + "/." + name + ".new";
    const std::string oldPath = dir + "/." + name + ".old";

    if (auto st = writeExecutable(newPath, bytes); !st) return st;

    ::unlink(oldPath.c_str());

    if (ops.rename(path.c_str(), oldPath.c_str()) != 0)
        return core::fail(core::systemError("rename", path + " " + oldPath, errno));

    if (ops.rename(newPath.c_str(), path.c_str()) != 0) {
        int err = errno;
        // Put the old executable back; if that fails too it stays at .NAME.old.
        ops.rename(oldPath.c_str(), path.c_str());
        return core::fail(core::systemError("rename", newPath + " " + path, err));
    }

    ::unlink(oldPath.c_str());
    return {};
}

}  // namespace platform
