// Which part of a file a download answers with, from the request's Range header.
#pragma once

#include <cstdint>
#include <string_view>

namespace distserver {

struct RangeDecision {
    enum class Kind {
        Whole,          // 200 with the whole file (no range, or one we choose to ignore)
        Partial,        // 206 with [first, first + length)
        Unsatisfiable,  // 416: the range starts at or beyond the end
    };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

// A single byte range ("bytes=a-", "bytes=a-b", "bytes=-n") is honoured.
// Several ranges, other units and malformed values are ignored, which the
// protocol allows: the client then receives the whole file with 200.
RangeDecision decideRange(std::string_view rangeHeader, std::uint64_t fileSize);

// Whether a range may be honoured under the request's "If-Range": always
// without one; with one, only when it names the current strong `etag`
// exactly. A date, or a tag of another version, gets the whole file.
bool ifRangeHolds(std::string_view ifRange, std::string_view etag);

}  // namespace distserver
