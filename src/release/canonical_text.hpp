// The byte form that gets signed: a header line naming the format and its
// version, then one "name value" line per field, in a fixed order. One
// encoding per content, so a signature never depends on how a value was
// written (no whitespace choices, no key order, no number spellings).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace release {

struct Field {
    std::string name;
    std::string value;
    bool operator==(const Field&) const = default;
};

// Fails when a value holds a control character (line breaks, NUL), or a name
// is empty or holds a blank.
core::Result<std::string> encodeFields(std::string_view header, std::span<const Field> fields);

// The fields of `text`, which must begin with exactly `header` and consist of
// complete lines. Field names and their order are the caller's to check.
core::Result<std::vector<Field>> decodeFields(std::string_view text, std::string_view header);

// Helpers for the values every statement carries.
std::string decimal(std::int64_t value);
// A non-negative decimal integer written without sign or leading zeros.
core::Result<std::int64_t> parseDecimal(std::string_view name, std::string_view text);

}  // namespace release
