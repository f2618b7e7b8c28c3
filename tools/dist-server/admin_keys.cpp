/*
 * Turns admin keys into SHA-256 digests, reads a list of such digests from a file and tells
 * whether a given key belongs to it. load() reads the file and passes its text to parse(),
 * hashLine() writes a line in the form parse() reads back, and accepts() hashes the given key and
 * compares it with the stored digests.
 */
#include "admin_keys.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <fstream>
#include <sstream>

namespace distserver {
namespace {

KeyDigest digestOf(std::string_view key) {
    KeyDigest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest.data());
    return digest;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Upper-case digits are refused too, in line with hashLine(), which writes lower case only.
    return -1;
}

}  // namespace

std::string AdminKeys::hashLine(std::string_view key) {
    static constexpr char digits[] = "0123456789abcdef";
    const KeyDigest digest = digestOf(key);
    std::string line;
    line.reserve(64);
    // The high half comes first: byte 0x3a gives "3a", and 32 bytes give 64 characters.
    for (unsigned char byte : digest) {
        line.push_back(digits[byte >> 4]);
        line.push_back(digits[byte & 0x0f]);
    }
    return line;
}

core::Result<AdminKeys> AdminKeys::parse(std::string_view text) {
    std::vector<KeyDigest> digests;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // On a last line without a newline end is npos; emptying the text then ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++lineNumber;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;

        KeyDigest digest{};
        bool valid = line.size() == 64;
        for (std::size_t i = 0; valid && i < digest.size(); ++i) {
            const int high = hexValue(line[2 * i]);
            const int low = hexValue(line[2 * i + 1]);
            valid = high >= 0 && low >= 0;
            // After a bad digit this byte means nothing, but valid is false by then and the digest
            // is not stored.
            digest[i] = static_cast<unsigned char>(high << 4 | low);
        }
        // The line itself is not quoted: a mistake here is often a raw key pasted in.
        if (!valid) {
            return core::fail("line " + std::to_string(lineNumber) +
                              ": expected 64 lower-case hexadecimal digits (the output of hash-key)");
        }
        digests.push_back(digest);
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
