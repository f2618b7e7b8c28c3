#include "release/sequence_memory.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SequenceMemory, KeepsTheHighestSequencePerChannelAcrossItsFile) {
    release::SequenceMemory memory;
    EXPECT_EQ(memory.floorFor("live"), 0);
    memory.accept("live", 200);
    memory.accept("live", 150);  // a lower one never lowers the floor
    memory.accept("beta", 90);
    EXPECT_EQ(memory.floorFor("live"), 200);
    EXPECT_EQ(memory.floorFor("beta"), 90);
    EXPECT_EQ(memory.floorFor("stable"), 0);

    auto again = release::SequenceMemory::parse(memory.serialise());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->floorFor("live"), 200);
    EXPECT_EQ(again->floorFor("beta"), 90);
}

TEST(SequenceMemory, ReadsOnlyWhatMakesSense) {
    auto mixed = release::SequenceMemory::parse(
        R"({"channels":{"live":5,"Beta":7,"staff":"9","qa":1.5,"ok":12}})");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->floorFor("live"), 5);
    EXPECT_EQ(mixed->floorFor("Beta"), 0);
    EXPECT_EQ(mixed->floorFor("staff"), 0);
    EXPECT_EQ(mixed->floorFor("qa"), 0);
    EXPECT_EQ(mixed->floorFor("ok"), 12);
    for (const char* text : {"", "[]", "{}", R"({"channels":[]})", "not json"})
        EXPECT_FALSE(release::SequenceMemory::parse(text)) << text;
}

}  // namespace
