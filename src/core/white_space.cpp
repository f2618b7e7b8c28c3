#include "core/white_space.hpp"

#include <optional>
#include <utility>

namespace core {
namespace {

// Decodes one UTF-8 sequence of `text` starting at `i`; nothing when invalid.
std::optional<std::pair<char32_t, std::size_t>> decodeAt(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return std::pair<char32_t, std::size_t>(lead, 1);
    std::size_t length = 0;
    char32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, code = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, code = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, code = lead & 0x07;
    else return std::nullopt;
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
        return std::nullopt;
    return std::pair<char32_t, std::size_t>(code, length);
}

// Unicode's White_Space characters.
bool isSpace(char32_t c) {
    switch (c) {
        case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

std::string trimSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto rune = decodeAt(text, begin);
        if (!rune || !isSpace(rune->first)) break;
        begin += rune->second;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // The last sequence starts at most three continuation bytes back.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto rune = decodeAt(text, start);
        if (!rune || start + rune->second != end || !isSpace(rune->first)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace core
