// The reference server's readers of tus request headers. The input is the
// headers a client may send, one per line: Tus-Resumable, Upload-Length,
// Upload-Offset, Content-Length, Upload-Metadata, Upload-Checksum. Whatever
// a reader accepts must mean the same when written back canonically.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/base64.hpp"
#include "tus_headers.hpp"

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

// A count accepted is written in decimal digits alone.
void checkCount(const std::optional<std::string>& text) {
    if (!distserver::byteCount(text)) return;
    require(!text->empty() && text->find_first_not_of("0123456789") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::optional<std::string>> fields;
    for (std::size_t at = 0; at <= input.size() && fields.size() < 6;) {
        const auto end = input.find('\n', at);
        fields.emplace_back(std::string(input.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at)));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    fields.resize(6);  // headers the input leaves out are absent

    (void)distserver::speaksTusVersion(fields[0]);
    for (std::size_t i = 1; i <= 3; ++i) checkCount(fields[i]);
    const auto length = distserver::byteCount(fields[1]);
    const auto offset = distserver::byteCount(fields[2]);
    const auto announced = distserver::byteCount(fields[3]);
    if (length && offset && announced) (void)distserver::endsPast(*offset, *announced, *length);

    if (fields[4]) {
        if (const auto metadata = distserver::decodeMetadata(*fields[4])) {
            std::string again;
            for (const auto& [key, value] : *metadata) {
                require(!key.empty() && key.find_first_of(" ,") == std::string::npos);
                if (!again.empty()) again += ",";
                again += value.empty() ? key : key + " " + crypto::encodeBase64(value);
            }
            const auto reread = distserver::decodeMetadata(again);
            require(reread && *reread == *metadata);
        }
    }
    if (fields[5]) {
        if (const auto digest = distserver::uploadChecksum(*fields[5])) {
            require(digest->size() == 32);
            const auto reread = distserver::uploadChecksum("sha256 " + crypto::encodeBase64(*digest));
            require(reread && *reread == *digest);
        }
    }

    // Base64 alone: a decoded text is as long as its characters and padding say.
    if (const auto decoded = crypto::decodeBase64(input)) {
        const std::size_t padding = input.ends_with("==") ? 2 : input.ends_with("=") ? 1 : 0;
        require(decoded->size() == input.size() / 4 * 3 - padding);
        const std::string_view body = input.substr(0, input.size() - padding);
        require(std::all_of(body.begin(), body.end(),
                            [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; }));
    }
    return 0;
}
