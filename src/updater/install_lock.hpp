// Only one launcher at a time writes in an install directory. Two of them
// (two copies started by the player, or one per user on a shared folder)
// would otherwise remove each other's partial and staged files and commit
// builds with pieces missing.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "updater/beneath.hpp"
#include "updater/file_ops.hpp"

namespace updater {

// What a launcher is told when another one holds the install directory.
inline constexpr std::string_view kInstallBusyText = "another launcher is updating this game";

// An exclusive lock on an install directory, held while the object lives.
// It is a flock(2) on a file in the launcher's own folder: the system drops
// it when the holder's descriptor closes, so a launcher that crashes or is
// killed never leaves the directory locked. The lock belongs to the open
// file, not to the process: a second InstallLock in the same process is
// refused like another launcher's.
class InstallLock {
public:
    // Takes the lock without waiting. Fails with kInstallBusyText while
    // another holder has it; creates the launcher's folder when missing.
    static core::Result<InstallLock> take(const InstallRoot& root);

    InstallLock(InstallLock&&) noexcept = default;
    InstallLock& operator=(InstallLock&&) noexcept = default;

private:
    explicit InstallLock(FileDescriptor fd) : fd_(std::move(fd)) {}
    FileDescriptor fd_;
};

}  // namespace updater
