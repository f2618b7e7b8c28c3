/*
 * Runs decideRange over a table of Range header values and file sizes and compares each decision
 * with the expected one. Headers that are malformed, use another unit or ask for several ranges
 * are expected to give the whole file, while well-formed ones that select no byte are
 * unsatisfiable. The rows sit on the edges, such as the last byte, one past it and an empty file.
 */
#include <gtest/gtest.h>

#include "byte_range.hpp"

namespace {

using distserver::decideRange;
using Kind = distserver::RangeDecision::Kind;

struct RangeCase {
    const char* header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first;
    // A count of bytes, not an end position: both ends of "bytes=10-19" are included, so first is
    // 10 and length is 10.
    std::uint64_t length;
};

TEST(DecideRange, AnswersEachRangeFormAsTheProtocolAllows) {
    const RangeCase cases[] = {
        {"", 100, Kind::Whole, 0, 0},
        {"bytes=0-", 100, Kind::Partial, 0, 100},
        {"bytes=10-", 100, Kind::Partial, 10, 90},
        {"bytes=99-", 100, Kind::Partial, 99, 1},          // the last byte
        {"bytes=100-", 100, Kind::Unsatisfiable, 0, 0},    // a resume of a complete file
        {"bytes=5000-", 100, Kind::Unsatisfiable, 0, 0},
        {"bytes=10-19", 100, Kind::Partial, 10, 10},
        {"bytes=90-500", 100, Kind::Partial, 90, 10},      // end clamped to the file
        {"bytes=-10", 100, Kind::Partial, 90, 10},
        {"bytes=-500", 100, Kind::Partial, 0, 100},
        {"bytes=-0", 100, Kind::Unsatisfiable, 0, 0},
        {"BYTES=10-", 100, Kind::Partial, 10, 90},       // the unit is case-insensitive
        {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},        // an empty file has no first byte
        {"bytes=0-1,5-6", 100, Kind::Whole, 0, 0},         // several ranges: whole file
        {"items=0-5", 100, Kind::Whole, 0, 0},
        {"bytes=5-3", 100, Kind::Whole, 0, 0},
        {"bytes=x-", 100, Kind::Whole, 0, 0},
        {"bytes=18446744073709551616-", 100, Kind::Whole, 0, 0},  // overflows 64 bits
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(std::string("Range: ") + c.header + ", size " + std::to_string(c.size));
        const auto decision = decideRange(c.header, c.size);
        EXPECT_EQ(decision.kind, c.kind);
        // The zeros in the other rows are fillers, so the two numbers are compared for partial
        // answers only.
        if (c.kind == Kind::Partial) {
            EXPECT_EQ(decision.first, c.first);
            EXPECT_EQ(decision.length, c.length);
        }
    }
}

}  // namespace
