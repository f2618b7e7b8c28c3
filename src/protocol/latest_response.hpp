// Reading the latest-build answer.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "protocol/latest_info.hpp"

namespace protocol {

// Reads the first JSON value of `body` as an apiResponse. Keys match exactly,
// or else without regard to letter case; null and missing keys leave zero
// values; a value of the wrong type (including a size with a fraction or an
// exponent) fails the whole answer. Whatever follows the first value is ignored.
core::Result<apiResponse> parseLatestResponse(std::string_view body);

}  // namespace protocol
