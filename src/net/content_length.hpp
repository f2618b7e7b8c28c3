// The body length an answer declares, when it declares one that can be read.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>

#include "net/http_client.hpp"

namespace net {

inline std::optional<std::int64_t> declaredLength(const Response& response) {
    const std::string* length = response.header("content-length");
    if (!length) return std::nullopt;
    std::int64_t declared = -1;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
    if (ec != std::errc() || end != length->data() + length->size() || declared < 0) return std::nullopt;
    return declared;
}

}  // namespace net
