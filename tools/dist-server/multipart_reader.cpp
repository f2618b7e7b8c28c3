#include "multipart_reader.hpp"

#include <algorithm>
#include <cctype>

namespace distserver {

namespace {

// The lambda takes an unsigned char because std::tolower is undefined for the negative values a
// plain char can hold.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// One `key=value` or `key="value"` parameter of a header value, from `at`;
// advances `at` past it and the ';' that ends it.
bool nextParameter(std::string_view text, std::size_t& at, std::string& key, std::string& value) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == ';')) ++at;
    if (at >= text.size()) return false;
    const std::size_t equals = text.find('=', at);
    const std::size_t semicolon = text.find(';', at);
    // A word with no '=' before the next ';' becomes a key with an empty value. In `form-data;
    // name="a"` the ';' is at 9 and the '=' at 15, so the key is form-data and `at` moves to 10.
    if (equals == std::string_view::npos || (semicolon != std::string_view::npos && semicolon < equals)) {
        key = lower(trim(text.substr(at, semicolon == std::string_view::npos ? text.npos : semicolon - at)));
        value.clear();
        at = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
        return true;
    }
    key = lower(trim(text.substr(at, equals - at)));
    at = equals + 1;
    value.clear();
    if (at < text.size() && text[at] == '"') {
        ++at;
        while (at < text.size() && text[at] != '"') {
            // A backslash makes the next character literal, so `"a\"b"` gives a"b and the inner
            // quote does not end the value.
            if (text[at] == '\\' && at + 1 < text.size()) ++at;
            value.push_back(text[at++]);
        }
        if (at < text.size()) ++at;  // the closing quote
        // The search starts behind the closing quote, so a ';' inside the quotes stays in the
        // value; text between the quote and the next ';' is skipped.
        const std::size_t end = text.find(';', at);
        at = end == std::string_view::npos ? text.size() : end + 1;
    } else {
        const std::size_t end = text.find(';', at);
        value = std::string(trim(text.substr(at, end == std::string_view::npos ? text.npos : end - at)));
        at = end == std::string_view::npos ? text.size() : end + 1;
    }
    return true;
}

}  // namespace

std::optional<std::string> MultipartReader::boundaryOf(std::string_view contentType) {
    const std::size_t semicolon = contentType.find(';');
    if (lower(trim(contentType.substr(0, semicolon))) != "multipart/form-data" || semicolon == std::string_view::npos)
        return std::nullopt;
    std::size_t at = semicolon + 1;
    std::string key, value;
    while (nextParameter(contentType, at, key, value)) {
        // RFC 2046: 1 to 70 characters, not ending in a space.
        if (key == "boundary") {
            if (value.empty() || value.size() > 70 || value.back() == ' ') return std::nullopt;
            return value;
        }
    }
    return std::nullopt;
}

// The line end is part of the delimiter, so the CRLF before a boundary is not handed on as
// content.
MultipartReader::MultipartReader(std::string boundary, Handler handler)
    : delimiter_("\r\n--" + boundary), handler_(std::move(handler)) {
    // The first delimiter may open the body without a line end before it.
    pending_ = "\r\n";
}

bool MultipartReader::fail(std::string problem) {
    state_ = State::Failed;
    problem_ = std::move(problem);
    pending_.clear();
    return false;
}

bool MultipartReader::feed(std::string_view data) {
    if (state_ == State::Failed) return false;
    if (state_ == State::Done) {
        // The epilogue after the closing delimiter is ignored, as RFC 2046 asks.
        return true;
    }
    pending_.append(data);
    while (step()) {
    }
    return state_ != State::Failed;
}

// Advances as far as the pending bytes allow; true while it made progress.
bool MultipartReader::step() {
    switch (state_) {
        case State::Preamble: {
            const std::size_t at = pending_.find(delimiter_);
            if (at == std::string::npos) {
                // Keep only what could still be the start of a delimiter.
                if (pending_.size() >= delimiter_.size()) pending_.erase(0, pending_.size() - delimiter_.size() + 1);
                return false;
            }
            pending_.erase(0, at + delimiter_.size());
            state_ = State::AfterDelimiter;
            return true;
        }
        case State::AfterDelimiter: {
            if (pending_.size() < 2) return false;
            if (pending_.compare(0, 2, "--") == 0) {
                state_ = State::Done;
                pending_.clear();
                return false;
            }
            // Transport padding may follow the boundary before its line end.
            const std::size_t end = pending_.find("\r\n");
            if (end == std::string::npos) {
                std::string_view padding = pending_;
                if (padding.ends_with('\r')) padding.remove_suffix(1);  // the line end may come next
                if (padding.find_first_not_of(" \t") != std::string_view::npos || pending_.size() > 1024)
                    return fail("the form's boundary line is malformed");
                return false;
            }
            if (pending_.find_first_not_of(" \t") != end) return fail("the form's boundary line is malformed");
            pending_.erase(0, end + 2);
            state_ = State::Header;
            return true;
        }
        case State::Header: {
            const std::size_t end = pending_.starts_with("\r\n") ? 0 : pending_.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (pending_.size() > kMaxPartHeader) return fail("a form part's header is too long");
                return false;
            }
            if (end > kMaxPartHeader) return fail("a form part's header is too long");
            const std::string header = pending_.substr(0, end);
            pending_.erase(0, end == 0 ? 2 : end + 4);
            if (!startPart(header)) return false;
            state_ = State::Content;
            return true;
        }
        case State::Content: {
            const std::size_t at = pending_.find(delimiter_);
            if (at == std::string::npos) {
                // All but a possible start of the delimiter is content.
                const std::size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
                const std::size_t give = pending_.size() - keep;
                if (give == 0) return false;
                if (!handler_.onData(std::string_view(pending_).substr(0, give))) return fail("");
                pending_.erase(0, give);
                return false;
            }
            if (at > 0 && !handler_.onData(std::string_view(pending_).substr(0, at))) return fail("");
            pending_.erase(0, at + delimiter_.size());
            state_ = State::AfterDelimiter;
            return true;
        }
        case State::Done:
        case State::Failed: return false;
    }
    return false;
}

// The part's header lines; only Content-Disposition matters to a form.
bool MultipartReader::startPart(std::string_view header) {
    Part part;
    bool disposed = false;
    std::size_t lineStart = 0;
    // The last line has no CRLF: in a header of 30 bytes lineEnd becomes 30 and lineStart 32,
    // which ends the loop.
    while (lineStart <= header.size()) {
        std::size_t lineEnd = header.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = header.size();
        const std::string_view line = header.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (line.empty()) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return fail("a form part's header is malformed");
        if (lower(trim(line.substr(0, colon))) != "content-disposition") continue;
        const std::string_view value = line.substr(colon + 1);
        std::size_t at = 0;
        std::string key, text;
        // The value must open with the bare word form-data; keys come back in lower case, so its
        // case does not matter.
        if (!nextParameter(value, at, key, text) || key != "form-data" || !text.empty())
            return fail("a form part is not form-data");
        disposed = true;
        while (nextParameter(value, at, key, text)) {
            // A repeated parameter overwrites the earlier one. `filename=""` sets an empty name,
            // while a missing filename leaves the optional unset.
            if (key == "name") part.name = text;
            else if (key == "filename") part.filename = text;
        }
    }
    if (!disposed) return fail("a form part has no Content-Disposition");
    // Called after the whole header is read, so the handler sees the complete part before its
    // first content.
    if (!handler_.onPart(part)) return fail("");
    return true;
}

}  // namespace distserver
