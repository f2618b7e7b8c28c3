/*
 * Decides whether the bytes of a range answer may be joined to a partial file. validatorOf takes a
 * version mark from an answer, writeValidator and readValidator carry it from run to run, and
 * resumeMismatch holds a later answer against that mark and the offset. The functions share no
 * state. A mismatch comes back as text, and a header that is absent does not count as one.
 */
#include "net/resume_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>

#include "core/system_error.hpp"

namespace net {

std::optional<std::string> validatorOf(const Response& response) {
    // A weak tag begins with W/ instead of a quote, so it fails here and Last-Modified gets its
    // turn.
    if (const std::string* etag = response.header("etag"); etag && etag->size() >= 2 && etag->front() == '"')
        return *etag;
    if (const std::string* modified = response.header("last-modified"); modified && !modified->empty())
        return *modified;
    return std::nullopt;
}

std::optional<std::string> readValidator(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    if (!std::getline(in, line) || line.empty()) return std::nullopt;
    return line;
}

core::Status writeValidator(const std::string& path, const std::string& validator) {
    // readValidator takes just the first line, so a mark with a break in it would come back cut
    // short.
    if (validator.find_first_of("\r\n") != std::string::npos) return core::fail("validator holds a line break");
    // Replaced whole by a rename, so a crash never leaves half a validator
    // that could match by accident.
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return core::fail(core::systemError("open", temporary, errno));
    const std::string text = validator + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Copied at once, since close and unlink may overwrite errno.
    const int writeError = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        return core::fail(core::systemError("write", temporary, writeError));
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int renameError = errno;
        ::unlink(temporary.c_str());
        return core::fail(core::systemError("rename", temporary, renameError));
    }
    return {};
}

std::optional<std::int64_t> contentRangeStart(const Response& response) {
    const std::string* value = response.header("content-range");
    if (!value) return std::nullopt;
    std::string_view text(*value);
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    std::int64_t first = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), first);
    if (ec != std::errc() || end == text.data() + text.size() || *end != '-') return std::nullopt;
    return first;
}

std::optional<std::string> resumeMismatch(const Response& response, std::int64_t offset,
                                          const std::optional<std::string>& validator) {
    const auto start = contentRangeStart(response);
    if (response.header("content-range") && !start) return "the answer's Content-Range is not a byte range";
    if (start && *start != offset)
        return "the answer starts at byte " + std::to_string(*start) + ", not at " + std::to_string(offset);
    // A server that ignores If-Range but names a different version.
    if (validator) {
        // The leading quote tells which header the mark came from. front() needs a non-empty
        // string, which readValidator ensures by returning nothing for an empty line.
        const bool isTag = validator->front() == '"';
        const std::string* now = response.header(isTag ? "etag" : "last-modified");
        if (now && *now != *validator) return "the file on the server has changed";
    }
    return std::nullopt;
}

}  // namespace net
