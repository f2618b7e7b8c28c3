#include "uploader/progress_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace uploader {

ReadFunction fileReader(int fd, std::string path) {
    // The descriptor is only borrowed: it must stay open as long as the returned function is used.
    return [fd, path = std::move(path)](std::span<char> buffer) -> core::Result<std::size_t> {
        while (true) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            return core::fail("read " + path + ": " + std::strerror(errno));
        }
    };
}

Progress uploadRecord(const net::ProgressReading& reading, std::int64_t retryIn) {
    return Progress{reading.done, reading.total, reading.percent, reading.speed, retryIn, reading.eta};
}

core::Result<std::size_t> progressReader::Read(std::span<char> buffer) {
    auto got = reader(buffer);
    // A failed read still reports what was read before it.
    const auto reading = meter_.add(got ? static_cast<std::int64_t>(*got) : 0, now());
    if (reading && onProgress) onProgress(uploadRecord(*reading));
    return got;
}

}  // namespace uploader
