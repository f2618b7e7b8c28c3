// The multipart/form-data document of an upload (RFC 7578), produced piece by
// piece while the request is sent, so the file never sits in memory whole.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "uploader/progress_reader.hpp"

namespace uploader {

// Bytes read from the file per step: what runs ahead of the connection at most.
inline constexpr std::size_t kCopyBufferSize = 1 << 20;

// 60 lower-case hexadecimal digits from the system's cryptographic generator.
core::Result<std::string> randomBoundary();

// "multipart/form-data; boundary=<boundary>"
std::string formDataContentType(const std::string& boundary);

// A text made safe for a quoted header parameter: backslash and double quote
// are escaped with a backslash; carriage return and line feed, which would end
// the header line, are percent-encoded.
std::string escapeQuoted(std::string_view text);

// A text part of the form: name and value.
using FormField = std::pair<std::string, std::string>;

// The parts in order (version, platform, the extra text fields, file) and the
// closing delimiter. Text parts precede the file, so a server can refuse a
// mistake in them before the transfer.
class FormBody {
public:
    FormBody(const std::string& boundary, const std::string& version, const std::string& platform,
             const std::string& fileName, progressReader& file, std::span<const FormField> extraFields = {});

    // Body source for the HTTP client: fills `out`, 0 at the end.
    core::Result<std::size_t> fill(std::span<char> out);

private:
    enum class Stage { Head, File, Tail, Done };

    std::size_t copyText(const std::string& text, std::span<char> out);

    Stage stage_ = Stage::Head;
    std::string head_;
    std::string tail_;
    std::size_t offset_ = 0;  // within head_ or tail_
    progressReader& file_;
};

}  // namespace uploader
