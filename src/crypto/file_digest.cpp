#include "crypto/file_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/system_error.hpp"
#include "crypto/sha256.hpp"

namespace crypto {

core::Result<std::string> hashFile(const std::string& path, std::stop_token stop) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::fail(core::systemError("open", path, errno));
#ifdef POSIX_FADV_SEQUENTIAL  // macOS has no read-ahead advice
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    auto digest = hashOpenFile(fd, path, stop);
    ::close(fd);
    return digest;
}

core::Result<std::string> hashOpenFile(int fd, const std::string& path, std::stop_token stop) {
    Sha256 digest;
    std::vector<char> buffer(1 << 20);
    off_t at = 0;
    while (true) {
        if (stop.stop_requested()) return core::fail(core::canceled());
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return core::fail(core::systemError("read", path, errno));
        if (n == 0) break;
        digest.update(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
        at += n;
    }
    return digest.finishHex();
}

}  // namespace crypto
