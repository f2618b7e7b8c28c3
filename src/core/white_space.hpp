// Unicode white space at the ends of a text, as version texts are trimmed.
#pragma once

#include <string>
#include <string_view>

namespace core {

// Leading and trailing white space (Unicode's White_Space characters)
// removed; bytes that are not UTF-8 are not white space and stop the trimming.
std::string trimSpace(std::string_view text);

}  // namespace core
