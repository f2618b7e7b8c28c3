#include "tus_headers.hpp"

#include <charconv>

#include "crypto/base64.hpp"

namespace distserver {

// A missing header compares unequal, so it is treated like a wrong version.
bool speaksTusVersion(const std::optional<std::string>& header) {
    return header == std::optional<std::string>(kTusVersion);
}

std::optional<std::int64_t> byteCount(const std::optional<std::string>& header) {
    // Digits alone: from_chars would also take a sign ("-0").
    if (!header || header->empty() || header->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), n);
    // A count too large for 63 bits is refused here, not clipped.
    if (ec != std::errc() || end != header->data() + header->size()) return std::nullopt;
    return n;
}

std::optional<std::map<std::string, std::string>> decodeMetadata(std::string_view header) {
    std::map<std::string, std::string> out;
    while (!header.empty()) {
        const auto comma = header.find(',');
        std::string_view pair = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
        if (pair.empty()) continue;
        const auto space = pair.find(' ');
        const std::string key(pair.substr(0, space));
        if (key.empty() || out.count(key)) return std::nullopt;
        if (space == std::string_view::npos) {
            out[key] = "";
            continue;
        }
        auto value = crypto::decodeBase64(pair.substr(space + 1));
        if (!value) return std::nullopt;
        out[key] = std::move(*value);
    }
    return out;
}

core::Result<std::string> uploadChecksum(std::string_view header) {
    const auto space = header.find(' ');
    if (space == std::string_view::npos) return core::fail("Upload-Checksum is malformed");
    if (header.substr(0, space) != "sha256") return core::fail("only sha256 checksums are supported");
    auto raw = crypto::decodeBase64(header.substr(space + 1));
    if (!raw || raw->size() != 32) return core::fail("Upload-Checksum is malformed");
    return std::move(*raw);
}

// With length 100 and offset 90 there is room for 10 bytes: 10 fits, 11 goes past.
bool endsPast(std::int64_t offset, std::int64_t bytes, std::int64_t length) {
    // Compared without the sum, which a client's counts near the top of the range would overflow.
    return offset > length || bytes > length - offset;
}

}  // namespace distserver
