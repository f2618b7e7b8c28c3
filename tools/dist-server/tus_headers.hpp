// Reading the request headers of the tus resumable upload protocol 1.0.
// Functions of the header texts alone, so that what a client sends can be
// checked (and fuzzed) apart from the server and its store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace distserver {

// The one protocol version this server speaks.
inline constexpr const char* kTusVersion = "1.0.0";

// Whether a "Tus-Resumable" header names kTusVersion.
bool speaksTusVersion(const std::optional<std::string>& header);

// "Upload-Offset", "Upload-Length", "Content-Length": a whole number of bytes.
std::optional<std::int64_t> byteCount(const std::optional<std::string>& header);

// Reads an "Upload-Metadata" header: comma-separated "key base64value" (or a
// bare key). Nothing when it is malformed.
std::optional<std::map<std::string, std::string>> decodeMetadata(std::string_view header);

// Reads an "Upload-Checksum" header, "sha256 <base64 of the 32-byte digest>":
// the raw digest, or the text that refuses the request.
core::Result<std::string> uploadChecksum(std::string_view header);

// Whether `bytes` more at `offset` would end past `length` (all three
// counts of bytes, never negative).
bool endsPast(std::int64_t offset, std::int64_t bytes, std::int64_t length);

}  // namespace distserver
