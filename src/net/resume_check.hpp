// Resuming only what is the same file: the validator a partial file was
// fetched under, and the checks a range answer must pass before its bytes are
// appended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "net/http_client.hpp"

namespace net {

// What identifies the version of a resource for "If-Range": a strong ETag,
// else Last-Modified. A weak ETag cannot serve (the protocol forbids it there).
std::optional<std::string> validatorOf(const Response& response);

// The validator kept beside a partial file, one line of text.
std::optional<std::string> readValidator(const std::string& path);
core::Status writeValidator(const std::string& path, const std::string& validator);

// The first byte of a 206 answer's "Content-Range" ("bytes 100-199/200"), or
// nothing when the header is missing or not a byte range.
std::optional<std::int64_t> contentRangeStart(const Response& response);

// Why a 206 answer to a resumed request cannot be appended to a partial file
// of `offset` bytes fetched under `validator`, or nothing when it can.
std::optional<std::string> resumeMismatch(const Response& response, std::int64_t offset,
                                          const std::optional<std::string>& validator);

}  // namespace net
