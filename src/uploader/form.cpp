#include "uploader/form.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "crypto/hex.hpp"

namespace uploader {

core::Result<std::string> randomBoundary() {
    unsigned char bytes[30];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        char reason[256] = {0};
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        return core::fail(std::string("cannot choose a form boundary: ") + reason);
    }
    return crypto::toHex(bytes);
}

std::string formDataContentType(const std::string& boundary) { return "multipart/form-data; boundary=" + boundary; }

std::string escapeQuoted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\r': out += "%0D"; break;
            case '\n': out += "%0A"; break;
            default: out += c;
        }
    }
    return out;
}

FormBody::FormBody(const std::string& boundary, const std::string& version, const std::string& platform,
                   const std::string& fileName, progressReader& file, std::span<const FormField> extraFields)
    : file_(file) {
    const std::string delimiter = "--" + boundary + "\r\n";
    head_ = delimiter + "Content-Disposition: form-data; name=\"version\"\r\n\r\n" + version + "\r\n" + delimiter +
            "Content-Disposition: form-data; name=\"platform\"\r\n\r\n" + platform + "\r\n" + delimiter;
    for (const auto& [name, value] : extraFields) {
        head_ += "Content-Disposition: form-data; name=\"" + escapeQuoted(name) + "\"\r\n\r\n" + value + "\r\n" +
                 delimiter;
    }
    head_ += "Content-Disposition: form-data; name=\"file\"; filename=\"" + escapeQuoted(fileName) + "\"\r\n" +
            "Content-Type: application/octet-stream\r\n\r\n";
    // The leading line break belongs to the delimiter, not to the file's content.
    tail_ = "\r\n--" + boundary + "--\r\n";
}

std::size_t FormBody::copyText(const std::string& text, std::span<char> out) {
    const std::size_t n = std::min(out.size(), text.size() - offset_);
    std::memcpy(out.data(), text.data() + offset_, n);
    offset_ += n;
    return n;
}

core::Result<std::size_t> FormBody::fill(std::span<char> out) {
    if (out.empty()) return 0;
    switch (stage_) {
        case Stage::Head: {
            std::size_t n = copyText(head_, out);
            if (offset_ == head_.size()) {
                stage_ = Stage::File;
                offset_ = 0;
                file_.begin(file_.now());
            }
            return n;
        }
        case Stage::File: {
            auto got = file_.Read(out.first(std::min(out.size(), kCopyBufferSize)));
            if (!got) return core::fail(got.error());
            if (*got > 0) return *got;
            stage_ = Stage::Tail;
            return fill(out);
        }
        case Stage::Tail: {
            std::size_t n = copyText(tail_, out);
            if (offset_ == tail_.size()) stage_ = Stage::Done;
            return n;
        }
        case Stage::Done: return 0;
    }
    return 0;
}

}  // namespace uploader
