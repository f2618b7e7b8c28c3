// Admin keys as the server stores them: the SHA-256 of each key, never the key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "crypto/sha256.hpp"

namespace distserver {

using KeyDigest = crypto::Sha256Digest;

class AdminKeys {
public:
    AdminKeys() = default;
    explicit AdminKeys(std::vector<KeyDigest> digests) : digests_(std::move(digests)) {}

    // One key per line, each the lower-case hexadecimal SHA-256 of the key.
    // Blank lines and lines starting with "#" are skipped.
    static core::Result<AdminKeys> load(const std::filesystem::path& file);
    static core::Result<AdminKeys> parse(std::string_view text);

    // The line that stands for `key` in the keys file (without the newline).
    static std::string hashLine(std::string_view key);

    // Whether `key` is one of the stored keys. Every stored digest is compared
    // in constant time, so neither the match nor its position shows in the timing.
    bool accepts(std::string_view key) const;

    bool empty() const { return digests_.empty(); }

private:
    std::vector<KeyDigest> digests_;
};

}  // namespace distserver
