// Reading UTF-8: settings, version texts and archive entry names all need
// to tell well-formed text from other bytes the same way.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace core {

// The code point of the UTF-8 sequence starting at text[i] and its length,
// or nothing when it is not well-formed (overlong forms, surrogates and code
// points past U+10FFFF included).
std::optional<std::pair<char32_t, std::size_t>> decodeUtf8At(std::string_view text, std::size_t i);

// Whether all of `text` is well-formed UTF-8.
bool isUtf8(std::string_view text);

}  // namespace core
