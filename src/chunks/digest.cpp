#include "chunks/digest.hpp"

namespace chunks {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

Digest Hasher::finish() {
    // The hexadecimal form is what the shared SHA-256 gives today; it always holds 64 valid digits.
    return *digestFromHex(sha_.finishHex());
}

Digest sha256Of(std::span<const std::uint8_t> bytes) {
    Hasher h;
    h.update(bytes);
    return h.finish();
}

Digest sha256Of(std::string_view bytes) {
    Hasher h;
    h.update(bytes);
    return h.finish();
}

std::string toHex(const Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(kDigestSize * 2);
    for (std::uint8_t b : digest) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::optional<Digest> digestFromHex(std::string_view hex) {
    if (hex.size() != kDigestSize * 2) return std::nullopt;
    Digest out{};
    for (std::size_t i = 0; i < kDigestSize; ++i) {
        const int hi = hexValue(hex[2 * i]);
        const int lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace chunks
