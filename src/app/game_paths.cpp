/*
 * Looks things up by reading a directory, sorting its names and taking the first entry that
 * qualifies, so the answer does not depend on the order in which the file system lists them. Both
 * lookups go through listSorted, which turns a failed open or read into an error. One lookup
 * swallows that error and answers with a fixed name, the other passes it on.
 */
#include "app/game_paths.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace app {
namespace {

struct Entry {
    std::string name;
    bool isDirectory = false;  // the entry itself, links not followed
};

std::string join(const std::string& dir, const std::string& name) {
    return (std::filesystem::path(dir) / name).string();
}

// The directory's entries sorted by name, byte for byte.
core::Result<std::vector<Entry>> listSorted(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return core::fail("open " + dir + ": " + std::strerror(errno));
    std::vector<Entry> entries;
    // readdir returns null both at the end and on failure; errno alone tells them apart, so it
    // starts at zero.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = false;
        if (e->d_type == DT_DIR) {
            isDir = true;
        } else if (e->d_type == DT_UNKNOWN) {
            // Some file systems leave the type unknown. An entry that cannot be examined counts as
            // not a directory.
            struct stat st {};
            isDir = ::lstat(join(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back({std::move(name), isDir});
        // A failed lstat above may have set errno, which would make a normal end look like a read
        // error.
        errno = 0;
    }
    // Saved first, because closedir may change errno.
    const int err = errno;
    ::closedir(d);
    if (err != 0) return core::fail("readdir " + dir + ": " + std::strerror(err));
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

}  // namespace

std::string gameExecutablePath(const std::string& installDir) {
    if (auto entries = listSorted(installDir)) {
        for (const auto& e : *entries)
            if (e.name.ends_with(".app")) return join(installDir, e.name);
    }
    return join(installDir, "Tarvine.app");
}

core::Result<std::string> findMacOSBinary(const std::string& bundlePath) {
    const std::string dir = join(join(bundlePath, "Contents"), "MacOS");
    auto entries = listSorted(dir);
    if (!entries) return core::fail(entries.error());
    for (const auto& e : *entries) {
        if (e.isDirectory) continue;
        const std::string path = join(dir, e.name);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        // Any one execute bit is enough: 0644 & 0111 is 0 and is skipped, 0744 & 0111 is 0100 and
        // is taken.
        if (st.st_mode & 0111) return path;
    }
    return core::fail("no executable found in " + dir);
}

}  // namespace app
