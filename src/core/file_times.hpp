// File times from a stat record: glibc names the members st_mtim, Apple
// st_mtimespec, and elsewhere only whole seconds are certain.
#pragma once

#include <sys/stat.h>

namespace core {

// The last modification, in nanoseconds since 1970.
inline long long modifiedNanoseconds(const struct stat& info) {
#if defined(__APPLE__)
    const struct timespec& t = info.st_mtimespec;
#elif defined(__linux__)
    const struct timespec& t = info.st_mtim;
#else
    const struct timespec t{info.st_mtime, 0};
#endif
    return static_cast<long long>(t.tv_sec) * 1000000000LL + static_cast<long long>(t.tv_nsec);
}

}  // namespace core
