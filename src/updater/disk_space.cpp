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

core::Status requireFreeSpace(const std::string& path, std::uint64_t needed) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return core::fail(systemError("statvfs", path));
    const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
    if (available >= needed) return {};
    return core::fail("not enough disk space: " + formatBytes(needed) + " needed on " + path + ", " +
                      formatBytes(available) + " free");
}

}  // namespace updater
