// Streams one zip entry's raw contents into an open file, inflating deflated
// data and checking the size and CRC-32 the headers promise.
#pragma once

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace updater {

struct EntryInfo {
    bool deflated = false;      // otherwise stored
    std::uint64_t size = 0;     // uncompressed size from the central directory
    std::uint32_t crc = 0;      // 0: the header gives none, so it is not checked
};

// Owns the buffers and the inflate state, so that extracting many small
// entries costs no allocation per entry. One copier per thread.
class EntryCopier {
public:
    EntryCopier();
    ~EntryCopier();
    EntryCopier(const EntryCopier&) = delete;
    EntryCopier& operator=(const EntryCopier&) = delete;

    // `entry` must have been opened with ZIP_FL_COMPRESSED. Never writes more
    // than `info.size` bytes to `fd`; what was written stays on failure.
    core::Status copy(zip_file_t* entry, int fd, const std::string& targetPath, const EntryInfo& info);

private:
    core::Status flush(int fd, const std::string& targetPath, std::size_t n);

    static constexpr std::size_t kInputSize = 256 * 1024;
    static constexpr std::size_t kOutputSize = 1024 * 1024;
    std::unique_ptr<unsigned char[]> input_;
    std::unique_ptr<unsigned char[]> output_;
    z_stream inflater_{};
    bool inflaterReady_ = false;

    std::uint64_t written_ = 0;
    std::uint64_t limit_ = 0;
    uLong crc_ = 0;
};

}  // namespace updater
