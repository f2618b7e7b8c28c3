#include "core/file_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace core {
namespace {

#ifdef __APPLE__
int flushToPlatter(int fd) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    // Network shares and some external volumes refuse the full flush.
    return ::fsync(fd);
}
#endif

}  // namespace

int syncData(int fd) {
#if defined(__APPLE__)
    return flushToPlatter(fd);
#elif defined(__linux__)
    return ::fdatasync(fd);
#else
    return ::fsync(fd);
#endif
}

int syncFile(int fd) {
#ifdef __APPLE__
    return flushToPlatter(fd);
#else
    return ::fsync(fd);
#endif
}

}  // namespace core
