#include "release/canonical_text.hpp"

#include <charconv>

namespace release {
namespace {

// Line breaks would end a field early, and a carriage return or other control
// byte would make two texts look the same to a person reading one.
bool hasControlCharacter(std::string_view text) {
    for (char c : text) {
        // As a negative signed char, a UTF-8 byte from 0x80 up would compare below 0x20 and be
        // taken for a control character.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

}  // namespace

core::Result<std::string> encodeFields(std::string_view header, std::span<const Field> fields) {
    std::string out(header);
    out.push_back('\n');
    for (const Field& f : fields) {
        // A blank inside a name would shift the split: name "a b" with value "c" would read back
        // as "a" and "b c".
        if (f.name.empty() || f.name.find_first_of(" \n", 0) != std::string::npos)
            return core::fail("field name \"" + f.name + "\" cannot be written");
        if (hasControlCharacter(f.value)) return core::fail(f.name + " must not contain control characters");
        out += f.name;
        out.push_back(' ');
        out += f.value;
        out.push_back('\n');
    }
    return out;
}

core::Result<std::vector<Field>> decodeFields(std::string_view text, std::string_view header) {
    // Requiring the newline right after the header keeps a header ending in "1" from matching a
    // text that goes on with "10".
    if (!text.starts_with(header) || text.size() == header.size() || text[header.size()] != '\n')
        return core::fail("not a statement of this kind: it must begin with \"" + std::string(header) + "\"");
    text.remove_prefix(header.size() + 1);
    std::vector<Field> fields;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return core::fail("the statement's last line is not complete");
        const std::string_view line = text.substr(0, end);
        // Later blanks belong to the value, and a line ending right after the first one gives an
        // empty value.
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos || blank == 0) return core::fail("malformed statement line");
        if (hasControlCharacter(line)) return core::fail("the statement holds a control character");
        fields.push_back(Field{std::string(line.substr(0, blank)), std::string(line.substr(blank + 1))});
        text.remove_prefix(end + 1);
    }
    return fields;
}

std::string decimal(std::int64_t value) { return std::to_string(value); }

core::Result<std::int64_t> parseDecimal(std::string_view name, std::string_view text) {
    std::int64_t value = 0;
    // from_chars alone would accept "-5" and stop quietly at the "x" of "5x". Overflow shows up in
    // ec; "0" passes, while "007" fails the leading-zero test.
    const bool digitsOnly = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!digitsOnly || ec != std::errc() || end != text.data() + text.size() || (text.size() > 1 && text[0] == '0'))
        return core::fail(std::string(name) + " must be a non-negative decimal integer, not \"" + std::string(text) + "\"");
    return value;
}

}  // namespace release
