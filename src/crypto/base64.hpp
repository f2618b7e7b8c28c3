// Standard base64 (RFC 4648, with padding): keys, signatures and statements
// travel as base64 text in headers, form fields, JSON and build settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace crypto {

std::string encodeBase64(std::string_view bytes);

// Only the alphabet, in groups of four, padded at the end; anything else
// (blanks included) gives nullopt. Request headers are read this way: a
// decoder that skipped what it did not know would take bytes never sent.
std::optional<std::string> decodeBase64(std::string_view text);

// As decodeBase64 after blanks around the text (spaces, tabs, line ends) are
// dropped: keys and signatures kept in files and settings end in a newline.
std::optional<std::string> decodeBase64Trimmed(std::string_view text);

}  // namespace crypto
