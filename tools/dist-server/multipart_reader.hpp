// A multipart/form-data body read as it arrives: each part's header is
// parsed within a bound, and its content is handed on in pieces without
// ever holding the whole part, so that an upload of any size costs the same
// memory.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace distserver {

class MultipartReader {
public:
    struct Part {
        std::string name;
        std::optional<std::string> filename;
    };
    // Each returns false to stop reading (the handler has a reason of its own).
    struct Handler {
        std::function<bool(const Part&)> onPart;
        std::function<bool(std::string_view)> onData;
    };

    // A part's header larger than this is malformed.
    static constexpr std::size_t kMaxPartHeader = 16 * 1024;

    // The boundary a Content-Type names, if it is multipart/form-data with one.
    static std::optional<std::string> boundaryOf(std::string_view contentType);

    MultipartReader(std::string boundary, Handler handler);

    // Takes the next bytes of the body. False once the body is malformed, a
    // handler stopped, or bytes come after the closing delimiter's line.
    bool feed(std::string_view data);
    // The closing delimiter has been read.
    bool finished() const { return state_ == State::Done; }
    // Why feed() failed; empty when a handler stopped it or nothing failed.
    const std::string& problem() const { return problem_; }

private:
    enum class State { Preamble, AfterDelimiter, Header, Content, Done, Failed };

    bool fail(std::string problem);
    bool startPart(std::string_view header);
    bool step();

    std::string delimiter_;  // "\r\n--" + boundary
    Handler handler_;
    State state_ = State::Preamble;
    std::string pending_;
    std::string problem_;
};

}  // namespace distserver
