#include "updater/install_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string>

#include "updater/install_layout.hpp"

namespace updater {

core::Result<InstallLock> InstallLock::take(const InstallRoot& root) {
    auto dir = root.openDirectory(kLauncherDir, true);
    if (!dir) return core::fail(dir.error());
    const std::string name(kLockFile);
    const std::string shown = root.display(std::string(kLauncherDir) + "/" + name);
    // Never removed: a holder may have it open, and a new file of the same
    // name would be a second, unrelated lock.
    FileDescriptor fd(::openat(dir->get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return core::fail(systemError("open", shown));
    int locked;
    do {
        locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK) return core::fail(std::string(kInstallBusyText));
        // A volume without locks cannot tell two launchers apart; better no
        // installation than one that another may tear apart.
        return core::fail(systemError("lock", shown));
    }
    return InstallLock(std::move(fd));
}

}  // namespace updater
