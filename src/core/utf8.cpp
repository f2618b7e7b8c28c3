/*
 * Decodes UTF-8 strictly, one sequence at a time, and checks a whole text by stepping through it
 * with the same decoder.
 */
#include "core/utf8.hpp"

namespace core {

// Needs i < text.size(), since the lead byte is read unchecked.
std::optional<std::pair<char32_t, std::size_t>> decodeUtf8At(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return std::pair<char32_t, std::size_t>(lead, 1);
    std::size_t length = 0;
    char32_t code = 0;
    // 0xC0 and 0xC1 could only begin overlong forms, so two-byte sequences need no later range
    // check.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, code = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, code = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, code = lead & 0x07;
    else return std::nullopt;
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        // For E2 82 AC the code grows from 0x2 to 0x82 to 0x20AC.
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
        return std::nullopt;
    return std::pair<char32_t, std::size_t>(code, length);
}

bool isUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto rune = decodeUtf8At(text, i);
        if (!rune) return false;
        i += rune->second;
    }
    return true;
}

}  // namespace core
