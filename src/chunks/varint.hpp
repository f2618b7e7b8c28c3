// The integers of the binary manifest: LEB128 (seven bits a byte, lowest
// first, the top bit set on every byte but the last), in their shortest form
// only, so that a value has one encoding and the manifest one byte string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace chunks {

inline void appendVarint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Signed differences: 0, -1, 1, -2, 2... become 0, 1, 2, 3, 4...
inline std::uint64_t zigzag(std::int64_t value) {
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}
inline std::int64_t unzigzag(std::uint64_t value) {
    return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

enum class VarintError { Truncated, TooLong, NotShortest };

// Reads a varint at the front of `in` and removes it from `in`.
inline std::optional<VarintError> readVarint(std::string_view& in, std::uint64_t& value) {
    value = 0;
    for (std::size_t i = 0;; ++i) {
        if (i == in.size()) return VarintError::Truncated;
        const auto byte = static_cast<std::uint8_t>(in[i]);
        if (i == 9 && byte > 1) return VarintError::TooLong;  // past 64 bits
        value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
        if (byte < 0x80) {
            if (byte == 0 && i > 0) return VarintError::NotShortest;
            in.remove_prefix(i + 1);
            return std::nullopt;
        }
    }
}

}  // namespace chunks
