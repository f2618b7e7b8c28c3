// Chunk names and file digests: raw SHA-256 values, under the names the chunk
// code uses for them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"

namespace chunks {

inline constexpr std::size_t kDigestSize = crypto::kSha256Size;
using Digest = crypto::Sha256Digest;
using Hasher = crypto::Sha256;

inline Digest sha256Of(std::span<const std::uint8_t> bytes) { return crypto::sha256(bytes); }
inline Digest sha256Of(std::string_view bytes) { return crypto::sha256(bytes); }

// 64 lower-case hexadecimal digits, as the build index and the install record write digests.
inline std::string toHex(const Digest& digest) { return crypto::toHex(digest); }
// The digest those 64 digits name; nothing for any other text.
inline std::optional<Digest> digestFromHex(std::string_view hex) { return crypto::sha256FromHex(hex); }

}  // namespace chunks
