#include "admin_keys.hpp"

#include <openssl/crypto.h>

#include <fstream>
#include <sstream>

#include "crypto/hex.hpp"

namespace distserver {
namespace {

KeyDigest digestOf(std::string_view key) { return crypto::sha256(key); }

}  // namespace

std::string AdminKeys::hashLine(std::string_view key) {
    return crypto::toHex(digestOf(key));
}

core::Result<AdminKeys> AdminKeys::parse(std::string_view text) {
    std::vector<KeyDigest> digests;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++lineNumber;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;

        const auto digest = crypto::sha256FromHex(line);
        // The line itself is not quoted: a mistake here is often a raw key pasted in.
        if (!digest) {
            return core::fail("line " + std::to_string(lineNumber) +
                              ": expected 64 lower-case hexadecimal digits (the output of hash-key)");
        }
        digests.push_back(*digest);
    }
    return AdminKeys(std::move(digests));
}

core::Result<AdminKeys> AdminKeys::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return core::fail("cannot read admin keys file " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    auto keys = parse(text.str());
    if (!keys) return core::wrapped("admin keys file " + file.string(), keys.error());
    return keys;
}

bool AdminKeys::accepts(std::string_view key) const {
    // An empty key is refused before hashing, even if a line holds the digest of the empty string.
    if (key.empty()) return false;
    const KeyDigest digest = digestOf(key);
    int matches = 0;
    for (const KeyDigest& stored : digests_) {
        // CRYPTO_memcmp gives 0 for equal digests, and |= keeps an earlier match without leaving
        // the loop.
        matches |= CRYPTO_memcmp(stored.data(), digest.data(), digest.size()) == 0;
    }
    return matches != 0;
}

}  // namespace distserver
