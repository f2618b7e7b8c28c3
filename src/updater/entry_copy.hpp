// Streams one zip entry's raw contents into an open file, inflating deflated
// data and checking the size and CRC-32 the headers promise.
#pragma once

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/error.hpp"

namespace updater {

struct EntryInfo {
    bool deflated = false;  // otherwise stored
    std::uint64_t size = 0;  // uncompressed size from the central directory
    std::uint32_t crc = 0;  // 0: the header gives none, so it is not checked
};

// Where an entry's raw (still compressed) contents come from, piece by piece.
class RawInput {
public:
    virtual ~RawInput() = default;
    // The next piece, valid until the following call; empty at the end.
    virtual core::Result<std::span<const unsigned char>> next() = 0;
};

// Reads straight from an entry opened with ZIP_FL_COMPRESSED into a buffer
// the caller keeps across entries.
class ZipFileInput : public RawInput {
public:
    ZipFileInput(zip_file_t* file, std::span<unsigned char> buffer) : file_(file), buffer_(buffer) {}
    core::Result<std::span<const unsigned char>> next() override;

private:
    zip_file_t* file_;
    std::span<unsigned char> buffer_;
};

// Owns the output buffer and the inflate state, so that extracting many
// small entries costs no allocation per entry. One copier per thread.
class EntryCopier {
public:
    EntryCopier();
    ~EntryCopier();
    EntryCopier(const EntryCopier&) = delete;
    EntryCopier& operator=(const EntryCopier&) = delete;

    // Never writes more than `info.size` bytes to `fd`; what was written
    // stays on failure.
    core::Status copy(RawInput& input, int fd, const std::string& targetPath, const EntryInfo& info);

private:
    core::Status put(int fd, const std::string& targetPath, const unsigned char* data, std::size_t n);

    // Writes of this size were measured to cost far less kernel time than
    // 1 MiB ones (the copy into the page cache stays in cache).
    static constexpr std::size_t kOutputSize = 128 * 1024;
    std::unique_ptr<unsigned char[]> output_;
    z_stream inflater_{};
    bool inflaterReady_ = false;

    std::uint64_t written_ = 0;
    std::uint64_t limit_ = 0;
    uLong crc_ = 0;
};

}  // namespace updater
