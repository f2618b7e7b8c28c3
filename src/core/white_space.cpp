/*
 * Trims a text by decoding whole code points, forward from the front and then backward from the
 * end.
 */
#include "core/white_space.hpp"

#include "core/utf8.hpp"

#include <optional>
#include <utility>

namespace core {
namespace {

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
        auto rune = decodeUtf8At(text, begin);
        if (!rune || !isSpace(rune->first)) break;
        begin += rune->second;
    }
    std::size_t end = text.size();
    // A text of nothing but white space leaves begin at its end, so this loop is skipped and the
    // result is empty.
    while (end > begin) {
        // The last sequence starts at most three continuation bytes back.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto rune = decodeUtf8At(text, start);
        // The sequence must end exactly at `end`: a space followed by a stray 0x80 decodes with
        // length 1 over two bytes, which stops the trimming.
        if (!rune || start + rune->second != end || !isSpace(rune->first)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace core
