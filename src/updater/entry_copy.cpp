#include "updater/entry_copy.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace updater {

namespace {

core::Error zipErrorCode(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    core::Error e(zip_error_strerror(&error));
    zip_error_fini(&error);
    return e;
}

core::Error readError(zip_file_t* entry) { return core::Error(zip_error_strerror(zip_file_get_error(entry))); }

}  // namespace

EntryCopier::EntryCopier()
    : input_(new unsigned char[kInputSize]), output_(new unsigned char[kOutputSize]) {}

EntryCopier::~EntryCopier() {
    if (inflaterReady_) inflateEnd(&inflater_);
}

core::Status EntryCopier::flush(int fd, const std::string& targetPath, std::size_t n) {
    if (n == 0) return {};
    // Never let a header that understates the size make us write past it.
    if (n > limit_ - written_) return core::fail(zipErrorCode(ZIP_ER_INCONS));
    crc_ = crc32_z(crc_, output_.get(), n);
    const unsigned char* p = output_.get();
    std::size_t left = n;
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return core::fail("write " + targetPath + ": " + std::strerror(errno));
        }
        p += w;
        left -= static_cast<std::size_t>(w);
        written_ += static_cast<std::uint64_t>(w);
    }
    return {};
}

core::Status EntryCopier::copy(zip_file_t* entry, int fd, const std::string& targetPath, const EntryInfo& info) {
    written_ = 0;
    limit_ = info.size;
    crc_ = crc32_z(0, nullptr, 0);

    if (!info.deflated) {
        for (;;) {
            zip_int64_t n = zip_fread(entry, output_.get(), kOutputSize);
            if (n < 0) return core::fail(readError(entry));
            if (n == 0) break;
            if (auto s = flush(fd, targetPath, static_cast<std::size_t>(n)); !s) return s;
        }
    } else {
        if (!inflaterReady_) {
            if (inflateInit2(&inflater_, -MAX_WBITS) != Z_OK) return core::fail(zipErrorCode(ZIP_ER_ZLIB));
            inflaterReady_ = true;
        } else if (inflateReset(&inflater_) != Z_OK) {
            return core::fail(zipErrorCode(ZIP_ER_ZLIB));
        }
        inflater_.avail_in = 0;
        bool inputEnded = false;
        bool streamEnded = false;
        while (!streamEnded) {
            if (inflater_.avail_in == 0 && !inputEnded) {
                zip_int64_t n = zip_fread(entry, input_.get(), kInputSize);
                if (n < 0) return core::fail(readError(entry));
                if (n == 0) inputEnded = true;
                inflater_.next_in = input_.get();
                inflater_.avail_in = static_cast<uInt>(n);
            }
            inflater_.next_out = output_.get();
            inflater_.avail_out = static_cast<uInt>(kOutputSize);
            int rc = inflate(&inflater_, Z_NO_FLUSH);
            std::size_t produced = kOutputSize - inflater_.avail_out;
            if (rc == Z_STREAM_END) {
                streamEnded = true;
            } else if (rc == Z_BUF_ERROR || (rc == Z_OK && produced == 0 && inflater_.avail_in == 0)) {
                // No progress possible: only acceptable while more input may come.
                if (inputEnded) return core::fail(zipErrorCode(ZIP_ER_EOF));
            } else if (rc != Z_OK) {
                return core::fail(zipErrorCode(ZIP_ER_COMPRESSED_DATA));
            }
            if (auto s = flush(fd, targetPath, produced); !s) return s;
        }
    }

    if (written_ != info.size) return core::fail(zipErrorCode(ZIP_ER_INCONS));
    if (info.crc != 0 && crc_ != info.crc) return core::fail(zipErrorCode(ZIP_ER_CRC));
    return {};
}

}  // namespace updater
