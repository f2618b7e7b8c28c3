// Bytes as hexadecimal digits, two a byte, the high half first: digests in
// indexes, records and file names, random tokens and identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/sha256.hpp"

namespace crypto {

enum class LetterCase { Lower, Upper };

std::string toHex(std::span<const std::uint8_t> bytes, LetterCase letters = LetterCase::Lower);
std::string toHex(std::string_view bytes, LetterCase letters = LetterCase::Lower);

// The bytes that lower-case digits name; nothing for an odd count or any
// other character (upper-case letters included: what is written is lower-case,
// so another spelling is not what was written).
std::optional<std::string> fromHex(std::string_view hex);

// The digest that exactly 64 lower-case digits name; nothing for any other text.
std::optional<Sha256Digest> sha256FromHex(std::string_view hex);

// Whether `text` is 64 lower-case hexadecimal digits.
bool isSha256Hex(std::string_view text);

}  // namespace crypto
