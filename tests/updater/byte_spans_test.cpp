// The set of held bytes a segmented download keeps: spans join when they
// touch or overlap, and what is missing is exactly the rest.
#include <gtest/gtest.h>

#include "updater/byte_spans.hpp"

namespace {

using updater::ByteSpan;
using updater::ByteSpans;

// Every case starts from an empty set and compares the whole list, so the order and the joining of
// the spans are both checked.
TEST(ByteSpans, AddJoinsTouchingAndOverlappingSpans) {
    struct Case {
        const char* name;
        std::vector<ByteSpan> added;
        std::vector<ByteSpan> held;
    };
    // Spans are half open. In "bridging two", 5 to 25 overlaps both 0 to 10 and 20 to 30, so all
    // three become 0 to 30; 7 to 7 holds no byte and leaves no span.
    const Case cases[] = {
        {"apart, out of order", {{20, 30}, {0, 10}}, {{0, 10}, {20, 30}}},
        {"touching", {{0, 10}, {10, 20}}, {{0, 20}}},
        {"bridging two", {{0, 10}, {20, 30}, {5, 25}}, {{0, 30}}},
        {"inside another", {{0, 30}, {10, 20}}, {{0, 30}}},
        {"covering several", {{5, 6}, {8, 9}, {12, 14}, {0, 20}}, {{0, 20}}},
        {"empty", {{7, 7}}, {}},
    };
    for (const auto& c : cases) {
        ByteSpans spans;
        for (const auto& s : c.added) spans.add(s.begin, s.end);
        EXPECT_EQ(spans.spans(), c.held) << c.name;
    }
}

TEST(ByteSpans, PrefixTotalMissingAndClip) {
    ByteSpans spans;
    spans.add(0, 10);
    spans.add(20, 30);
    spans.add(40, 50);
    EXPECT_EQ(spans.prefix(), 10);
    EXPECT_EQ(spans.total(), 30);
    EXPECT_EQ(spans.missing(60), (std::vector<ByteSpan>{{10, 20}, {30, 40}, {50, 60}}));
    // The limit 35 lies in the gap from 30 to 40, which is cut there.
    EXPECT_EQ(spans.missing(35), (std::vector<ByteSpan>{{10, 20}, {30, 35}}));
    spans.clip(25);
    EXPECT_EQ(spans.spans(), (std::vector<ByteSpan>{{0, 10}, {20, 25}}));

    ByteSpans late;
    late.add(5, 10);
    // A prefix has to start at byte 0.
    EXPECT_EQ(late.prefix(), 0);
    EXPECT_EQ(late.missing(10), (std::vector<ByteSpan>{{0, 5}}));
}

}  // namespace
