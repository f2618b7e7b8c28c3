/*
 * Turns the raw bytes of one zip entry into its content, either passing stored bytes straight on
 * or running them through zlib. The order of calls is reset, then feed as often as data arrives,
 * then finish; the method, the running CRC, the byte count and the two flags carry the state
 * between them. Both paths go through emit, which is where size and CRC are tracked, so finish
 * only has to compare totals.
 */
#include "archive/entry_decoder.hpp"

#include <algorithm>
#include <string>

namespace archive {

namespace {

constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;

core::Error unsupported(std::uint16_t method) {
    return core::Error("unsupported compression method " + std::to_string(method));
}

}  // namespace

// The output buffer is allocated once here and the zlib state only at the first deflated entry, so
// a decoder that sees nothing but stored entries never initialises zlib.
EntryDecoder::EntryDecoder() : output_(new unsigned char[kOutputSize]) {}

EntryDecoder::~EntryDecoder() {
    // inflateEnd may only run on a stream that inflateInit2 has set up, which is what the flag
    // records.
    if (inflaterReady_) inflateEnd(&inflater_);
}

void EntryDecoder::reset(std::uint16_t method, std::uint64_t size, std::uint32_t crc32) {
    method_ = method;
    size_ = size;
    expectedCrc_ = crc32;
    produced_ = 0;
    crc_ = ::crc32_z(0, nullptr, 0);
    streamEnded_ = false;
    failed_ = false;
    if (method_ != kDeflated) return;
    if (!inflaterReady_) {
        // Negative window bits select raw deflate: zip entries carry neither the zlib header nor
        // its trailing checksum.
        inflaterReady_ = inflateInit2(&inflater_, -MAX_WBITS) == Z_OK;
        if (!inflaterReady_) failed_ = true;
    } else if (inflateReset(&inflater_) != Z_OK) {
        failed_ = true;
    }
    inflater_.avail_in = 0;
}

core::Status EntryDecoder::emit(const unsigned char* data, std::size_t n, const Output& out) {
    if (n == 0) return {};
    // A header that understates the size never lets more than it through.
    if (n > size_ - produced_) {
        // The whole piece is refused and the failure sticks. With a size of 10 and 8 bytes already
        // produced, a piece of 3 exceeds the remaining 2, so none of it reaches the callback. The
        // subtraction cannot wrap, as this check keeps produced_ at or below size_.
        failed_ = true;
        return core::fail("data longer than the entry's size");
    }
    crc_ = ::crc32_z(crc_, data, n);
    produced_ += n;
    return out(std::span<const unsigned char>(data, n));
}

core::Status EntryDecoder::feed(std::span<const unsigned char> compressed, const Output& out) {
    if (method_ != kStored && method_ != kDeflated) return core::fail(unsupported(method_));
    if (failed_) return core::fail("invalid deflate data");
    if (method_ == kStored) return emit(compressed.data(), compressed.size(), out);

    // Bytes after the end of the deflate stream belong to no output; they are
    // counted in the compressed size and ignored.
    std::size_t offset = 0;
    while (offset < compressed.size() && !streamEnded_) {
        // zlib counts in uInt: very large pieces go in parts.
        const std::size_t part = std::min<std::size_t>(compressed.size() - offset, 1u << 30);
        inflater_.next_in = const_cast<unsigned char*>(compressed.data() + offset);
        inflater_.avail_in = static_cast<uInt>(part);
        int rc = Z_OK;
        std::size_t produced = 0;
        // A full output buffer means zlib may still hold decoded bytes even with no input left, so
        // the loop goes round again. Z_BUF_ERROR with nothing produced says there was nothing more
        // to drain and ends it without being an error.
        do {
            inflater_.next_out = output_.get();
            inflater_.avail_out = static_cast<uInt>(kOutputSize);
            rc = inflate(&inflater_, Z_NO_FLUSH);
            produced = kOutputSize - inflater_.avail_out;
            if (rc == Z_STREAM_END) {
                streamEnded_ = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                failed_ = true;
                return core::fail("invalid deflate data");
            }
            if (auto s = emit(output_.get(), produced, out); !s) return s;
        } while (!streamEnded_ && (inflater_.avail_in > 0 || inflater_.avail_out == 0) &&
                 !(rc == Z_BUF_ERROR && produced == 0));
        if (!streamEnded_ && inflater_.avail_in == part) {  // no progress: zlib refuses this input
            failed_ = true;
            return core::fail("invalid deflate data");
        }
        offset += part - inflater_.avail_in;
    }
    // Drops what follows the end of the stream, so that the next call does not start with a count
    // that refers to this caller's buffer.
    inflater_.avail_in = 0;
    return {};
}

core::Status EntryDecoder::finish() {
    if (method_ != kStored && method_ != kDeflated) return core::fail(unsupported(method_));
    if (failed_) return core::fail("invalid deflate data");
    // A deflate stream marks its own end, so even an entry of size 0 must have reached it, whereas
    // stored data is complete by its length alone.
    if (method_ == kDeflated && !streamEnded_) return core::fail("unexpected end of data");
    if (produced_ != size_) return core::fail("unexpected end of data");
    if (expectedCrc_ != 0 && crc_ != expectedCrc_) return core::fail("CRC error");
    return {};
}

}  // namespace archive
