/*
 * Wraps a read source so that the bytes passing through are counted and reported at intervals,
 * without altering the result the caller gets.
 */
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

core::Result<std::size_t> progressReader::Read(std::span<char> buffer) {
    auto got = reader(buffer);
    // A failed read adds nothing, yet may still trigger a report.
    if (got) read += static_cast<std::int64_t>(*got);

    const auto at = now();
    if (lastEmit && at - *lastEmit <= kInterval) return got;
    lastEmit = at;
    if (!onProgress) return got;

    const double seconds = std::chrono::duration<double>(at - startTime).count();
    Progress p;
    p.BytesUploaded = read;
    p.TotalBytes = total;
    // An empty file has nothing left to send: 0 rather than a division by zero.
    p.Percent = total > 0 ? static_cast<double>(read) / static_cast<double>(total) * 100.0 : 0.0;
    // The average since `startTime`: 50 bytes after 2 seconds give 25 per second.
    p.Speed = seconds > 0 ? static_cast<double>(read) / seconds : 0.0;
    onProgress(p);
    return got;
}

}  // namespace uploader
