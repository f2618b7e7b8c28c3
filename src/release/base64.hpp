// Standard base64 (RFC 4648, with padding): keys, signatures and statements
// travel as base64 text in headers, form fields, JSON and build settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace release {

std::string encodeBase64(std::string_view bytes);

// Surrounding whitespace is allowed; anything else that is not padded base64
// gives nullopt.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace release
