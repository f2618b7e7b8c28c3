#include "crypto/hex.hpp"

namespace crypto {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

int lowerHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string toHex(std::span<const std::uint8_t> bytes, LetterCase letters) {
    const char* digits = letters == LetterCase::Upper ? kUpperDigits : kLowerDigits;
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string toHex(std::string_view bytes, LetterCase letters) {
    return toHex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                 letters);
}

std::optional<std::string> fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = lowerHexValue(hex[2 * i]);
        const int low = lowerHexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out[i] = static_cast<char>(high << 4 | low);
    }
    return out;
}

std::optional<Sha256Digest> sha256FromHex(std::string_view hex) {
    if (hex.size() != kSha256Size * 2) return std::nullopt;
    const auto bytes = fromHex(hex);
    if (!bytes) return std::nullopt;
    Sha256Digest out{};
    for (std::size_t i = 0; i < kSha256Size; ++i) out[i] = static_cast<std::uint8_t>((*bytes)[i]);
    return out;
}

bool isSha256Hex(std::string_view text) { return sha256FromHex(text).has_value(); }

}  // namespace crypto
