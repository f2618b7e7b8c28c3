// Finds where the first JSON value of a body ends while the body arrives, so
// a reader can stop there instead of waiting for a body that may never end.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace updater {

class FirstJsonValue {
public:
    // Feeds the next piece of the body. Returns how many bytes of `piece`
    // belong up to the end of the first value once it is complete; nothing
    // while it is not. A number or literal at the top level ends only at the
    // byte after it, or at the body's end.
    std::optional<std::size_t> feed(std::string_view piece);
    bool complete() const { return state_ == State::Done; }

private:
    enum class State { Before, Container, String, Scalar, Done };
    State state_ = State::Before;
    int depth_ = 0;          // open objects and arrays
    bool inString_ = false;  // inside a string within a container
    bool escaped_ = false;   // the previous byte of a string was a backslash
};

}  // namespace updater
