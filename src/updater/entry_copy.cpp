#include "updater/entry_copy.hpp"

#include "updater/file_entry.hpp"
#include "updater/file_ops.hpp"

namespace updater {

core::Result<std::span<const unsigned char>> ZipFileInput::next() {
    zip_int64_t n = zip_fread(file_, buffer_.data(), buffer_.size());
    if (n < 0) return core::fail(zip_error_strerror(zip_file_get_error(file_)));
    return std::span<const unsigned char>(buffer_.data(), static_cast<std::size_t>(n));
}

EntryCopier::EntryCopier() : output_(new unsigned char[kOutputSize]) {}

EntryCopier::~EntryCopier() {
    if (inflaterReady_) inflateEnd(&inflater_);
}

core::Status EntryCopier::put(int fd, const std::string& targetPath, const unsigned char* data, std::size_t n) {
    if (n == 0) return {};
    // Never let a header that understates the size make us write past it.
    if (n > limit_ - written_) return core::fail(zipErrorText(ZIP_ER_INCONS));
    crc_ = crc32_z(crc_, data, n);
    std::size_t accepted = 0;
    auto status = writeAll(fd, std::span<const char>(reinterpret_cast<const char*>(data), n), targetPath, accepted);
    written_ += accepted;
    return status;
}

core::Status EntryCopier::copy(RawInput& input, int fd, const std::string& targetPath, const EntryInfo& info) {
    written_ = 0;
    limit_ = info.size;
    crc_ = crc32_z(0, nullptr, 0);

    if (!info.deflated) {
        for (;;) {
            auto piece = input.next();
            if (!piece) return core::fail(piece.error());
            if (piece->empty()) break;
            if (auto s = put(fd, targetPath, piece->data(), piece->size()); !s) return s;
        }
    } else {
        if (!inflaterReady_) {
            if (inflateInit2(&inflater_, -MAX_WBITS) != Z_OK) return core::fail(zipErrorText(ZIP_ER_ZLIB));
            inflaterReady_ = true;
        } else if (inflateReset(&inflater_) != Z_OK) {
            return core::fail(zipErrorText(ZIP_ER_ZLIB));
        }
        inflater_.avail_in = 0;
        bool inputEnded = false;
        bool streamEnded = false;
        std::size_t filled = 0;  // output bytes not yet written
        while (!streamEnded) {
            if (inflater_.avail_in == 0 && !inputEnded) {
                auto piece = input.next();
                if (!piece) return core::fail(piece.error());
                if (piece->empty()) inputEnded = true;
                inflater_.next_in = const_cast<unsigned char*>(piece->data());
                inflater_.avail_in = static_cast<uInt>(piece->size());
            }
            inflater_.next_out = output_.get() + filled;
            inflater_.avail_out = static_cast<uInt>(kOutputSize - filled);
            int rc = inflate(&inflater_, Z_NO_FLUSH);
            std::size_t produced = kOutputSize - filled - inflater_.avail_out;
            filled += produced;
            if (rc == Z_STREAM_END) {
                streamEnded = true;
            } else if (rc == Z_BUF_ERROR || (rc == Z_OK && produced == 0 && inflater_.avail_in == 0)) {
                // No progress possible: only acceptable while more input may come.
                if (inputEnded) return core::fail(zipErrorText(ZIP_ER_EOF));
            } else if (rc != Z_OK) {
                return core::fail(zipErrorText(ZIP_ER_COMPRESSED_DATA));
            }
            // Large writes: the buffer goes out only when full or at the end.
            if (filled == kOutputSize || streamEnded) {
                if (auto s = put(fd, targetPath, output_.get(), filled); !s) return s;
                filled = 0;
            }
        }
        // Read the entry to its end, so that an entry is only ever finished
        // once its source has nothing more to give.
        while (!inputEnded) {
            auto piece = input.next();
            if (!piece) return core::fail(piece.error());
            inputEnded = piece->empty();
        }
    }

    if (written_ != info.size) return core::fail(zipErrorText(ZIP_ER_INCONS));
    if (info.crc != 0 && crc_ != info.crc) return core::fail(zipErrorText(ZIP_ER_CRC));
    return {};
}

}  // namespace updater
