#include "platform/self_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/file_sync.hpp"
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
    if (core::syncFile(fd) != 0) {
        int err = errno;
        ::close(fd);
        return core::fail(core::systemError("sync", path, err));
    }
    if (::close(fd) != 0) return core::fail(core::systemError("close", path, errno));
    return {};
}

// Makes the rename itself durable; a failure only weakens that, so it is ignored.
void syncDirectory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)core::syncFile(fd);
    ::close(fd);
}

}  // namespace

core::Status replaceExecutable(const std::string& target, std::string_view bytes) {
    return replaceExecutable(target, bytes, ReplaceFileOps{});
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
    auto reached = [&ops](ReplaceStep step) {
        if (ops.afterStep) ops.afterStep(step);
    };

    if (auto st = writeExecutable(newPath, bytes); !st) return st;
    reached(ReplaceStep::NewWritten);

    ::unlink(oldPath.c_str());
    reached(ReplaceStep::StaleOldRemoved);

    const auto link = ops.link ? ops.link : [](const char* from, const char* to) { return ::link(from, to); };
    const auto rename = ops.rename ? ops.rename : [](const char* from, const char* to) { return ::rename(from, to); };
    // The old launcher stays reachable beside the new one until the swap is
    // done. A stale copy that could not be removed keeps its place: the rename
    // below is atomic without the link, so it must not block every update.
    bool linked = true;
    if (link(path.c_str(), oldPath.c_str()) != 0) {
        if (errno != EEXIST) return core::fail(core::systemError("link", path + " " + oldPath, errno));
        linked = false;
    }
    reached(ReplaceStep::OldLinked);

    // rename(2) replaces the target atomically: there is no moment without a
    // file at its path, so a crash leaves either the old or the new launcher.
    if (rename(newPath.c_str(), path.c_str()) != 0) {
        int err = errno;
        if (linked) ::unlink(oldPath.c_str());
        return core::fail(core::systemError("rename", newPath + " " + path, err));
    }
    syncDirectory(dir);
    reached(ReplaceStep::Renamed);

    if (linked) ::unlink(oldPath.c_str());
    reached(ReplaceStep::OldRemoved);
    return {};
}

}  // namespace platform
