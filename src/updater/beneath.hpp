// Opening paths inside the install directory without ever following a
// symbolic link on the way: a link planted there (or left by something other
// than an installation) can never make the launcher write outside.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "updater/file_ops.hpp"

namespace updater {

class InstallRoot {
public:
    // Opens the install directory itself (a link naming the directory is
    // followed: that is the player's choice of where the game lives), making it
    // when `create` is set.
    static core::Result<InstallRoot> open(const std::string& path, bool create);

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

    // The directory at `relative` ("a/b", already cleaned; "" is the root),
    // with missing components made 0755 when `create` is set. A component that
    // is a symbolic link fails with an error naming it.
    core::Result<FileDescriptor> openDirectory(std::string_view relative, bool create) const;

    // The parent directory of `relative` and its last component.
    core::Result<std::pair<FileDescriptor, std::string>> openParent(std::string_view relative, bool create) const;

    // Opens the regular file at `relative` for reading, refusing links anywhere on the way.
    core::Result<FileDescriptor> openFile(std::string_view relative) const;

    // "<root>/<relative>" for messages.
    std::string display(std::string_view relative) const;

private:
    FileDescriptor fd_;
    std::string path_;
};

// The text every refusal to pass a symbolic link carries.
core::Error linkInTheWay(const std::string& displayPath);

}  // namespace updater
