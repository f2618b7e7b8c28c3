// Chunk names: the raw SHA-256 of a chunk's bytes (crypto/sha256.hpp hashes,
// crypto/hex.hpp writes and reads them as text).
#pragma once

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"

namespace chunks {

inline constexpr std::size_t kDigestSize = crypto::kSha256Size;
using Digest = crypto::Sha256Digest;

}  // namespace chunks
