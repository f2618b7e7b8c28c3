// Chunk names and file digests: raw SHA-256 values. Every hash the chunk code
// takes goes through Hasher, so the library behind it is named in one place.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "archive/sha256.hpp"

namespace chunks {

inline constexpr std::size_t kDigestSize = 32;
using Digest = std::array<std::uint8_t, kDigestSize>;

class Hasher {
public:
    void update(std::span<const std::uint8_t> bytes) { sha_.update(std::span<const unsigned char>(bytes)); }
    void update(std::string_view bytes) { sha_.update(std::span<const char>(bytes.data(), bytes.size())); }
    // Ends the computation.
    Digest finish();

private:
    archive::Sha256 sha_;
};

Digest sha256Of(std::span<const std::uint8_t> bytes);
Digest sha256Of(std::string_view bytes);

// 64 lower-case hexadecimal digits, as the build index and the install record write digests.
std::string toHex(const Digest& digest);
// The digest those 64 digits name; nothing for any other text.
std::optional<Digest> digestFromHex(std::string_view hex);

}  // namespace chunks
