// Decodes one zip entry's raw data as it arrives, in pieces of any size, and
// checks its size and CRC-32 at the end.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/error.hpp"

namespace archive {

class EntryDecoder {
public:
    // Reusable: reset() per entry, so that many small entries allocate nothing.
    EntryDecoder();
    ~EntryDecoder();
    EntryDecoder(const EntryDecoder&) = delete;
    EntryDecoder& operator=(const EntryDecoder&) = delete;

    // `crc32` 0 means the header gives none, so it is not checked.
    void reset(std::uint16_t method, std::uint64_t size, std::uint32_t crc32);
    using Output = std::function<core::Status(std::span<const unsigned char>)>;
    // Feeds compressed bytes; `out` receives the decoded pieces, never more
    // than the entry's size in all. An error from `out` is returned as it is.
    core::Status feed(std::span<const unsigned char> compressed, const Output& out);
    // The entry's data has ended: checks that it was complete and intact.
    core::Status finish();

private:
    core::Status emit(const unsigned char* data, std::size_t n, const Output& out);

    static constexpr std::size_t kOutputSize = 128 * 1024;
    std::unique_ptr<unsigned char[]> output_;
    z_stream inflater_{};
    bool inflaterReady_ = false;

    std::uint16_t method_ = 0;
    std::uint64_t size_ = 0;
    std::uint32_t expectedCrc_ = 0;
    std::uint64_t produced_ = 0;
    uLong crc_ = 0;
    bool streamEnded_ = false;
    bool failed_ = false;
};

}  // namespace archive
