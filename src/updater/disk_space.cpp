#include "updater/disk_space.hpp"

#include <sys/statvfs.h>

#include <cstdio>

#include "updater/file_ops.hpp"

namespace updater {

std::string formatBytes(std::uint64_t bytes) {
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
    if (bytes < 1000) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // Rounded the way it is printed, so 999,950 bytes reads "1.0 MB", not "1000.0 KB".
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

core::Status requireFreeSpace(const std::string& path, std::uint64_t needed, std::uint64_t files) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return core::fail(systemError("statvfs", path));
    const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
    if (available < needed)
        return core::fail("not enough disk space: " + formatBytes(needed) + " needed on " + path + ", " +
                          formatBytes(available) + " free");
    // Volumes that make files as they are needed report no total at all.
    const std::uint64_t left = static_cast<std::uint64_t>(vfs.f_favail);
    if (vfs.f_files != 0 && left < files)
        return core::fail("not enough disk space: room for " + std::to_string(files) + " more files needed on " + path +
                          ", " + std::to_string(left) + " left");
    return {};
}

std::uint64_t allocationUnit(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0 || vfs.f_frsize == 0) return 4096;
    return static_cast<std::uint64_t>(vfs.f_frsize);
}

}  // namespace updater
