// The reference server's readers of tus request headers, on the texts a
// client may send.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "tus_headers.hpp"

namespace {

using distserver::byteCount;
using distserver::decodeMetadata;
using distserver::endsPast;
using distserver::uploadChecksum;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(TusHeaders, ByteCountsAreWholeDecimalNumbers) {
    const struct {
        std::optional<std::string> text;
        std::optional<std::int64_t> count;
    } cases[] = {
        {"0", 0},
        {"007", 7},
        {"9223372036854775807", kMax},
        {"9223372036854775808", std::nullopt},
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(byteCount(c.text), c.count) << c.text.value_or("(absent)");
}

// Found by fuzzing: a minus sign before zero was taken, "-0" as offset 0.
TEST(TusHeaders, AByteCountWithASignIsRefused) {
    EXPECT_EQ(byteCount("-0"), std::nullopt);
    EXPECT_EQ(byteCount("-00"), std::nullopt);
}

// Found by fuzzing: blanks around a value and "=" inside it were passed to the
// decoder, which skipped or took them, so a value came out with bytes it never
// had (the decoding itself is tested with the shared base64).
TEST(TusHeaders, MetadataWithBlanksAroundABase64ValueIsRefused) {
    EXPECT_EQ(decodeMetadata("version MS4w,filename YQ==\t\t\t\t"), std::nullopt);
}

TEST(TusHeaders, MetadataPairsAndBareKeys) {
    const auto read = decodeMetadata(" version MS4w, platform bWFjb3M= ,is_final,");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (std::map<std::string, std::string>{{"version", "1.0"}, {"platform", "macos"}, {"is_final", ""}}));
    EXPECT_EQ(decodeMetadata(""), (std::map<std::string, std::string>{}));
    EXPECT_EQ(decodeMetadata("version MS4w,version MS4x"), std::nullopt) << "a key given twice";
    EXPECT_EQ(decodeMetadata("version !!!"), std::nullopt);
}

TEST(TusHeaders, ChecksumsAreSha256InBase64) {
    const std::string digest(32, '\x5a');
    const std::string encoded = "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo=";
    auto read = uploadChecksum("sha256 " + encoded);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, digest);
    const struct {
        std::string header;
        std::string refusal;
    } refused[] = {
        {"md5 AAAA", "only sha256 checksums are supported"},
        {"sha256", "Upload-Checksum is malformed"},
        {"sha256 WlpaWlpa", "Upload-Checksum is malformed"},
        {"sha256  " + encoded, "Upload-Checksum is malformed"},
    };
    for (const auto& r : refused) {
        auto answer = uploadChecksum(r.header);
        ASSERT_FALSE(answer) << r.header;
        EXPECT_EQ(answer.error().message(), r.refusal) << r.header;
    }
}

TEST(TusHeaders, ABodyEndsPastTheUploadOnlyBeyondItsLastByte) {
    EXPECT_FALSE(endsPast(0, 10, 10));
    EXPECT_FALSE(endsPast(10, 0, 10));
    EXPECT_TRUE(endsPast(1, 10, 10));
    EXPECT_TRUE(endsPast(11, 0, 10));
    EXPECT_FALSE(endsPast(0, kMax, kMax));
}

// Found by reading: the end of the body was taken as offset + length, which
// overflows for counts a client may send near the top of the range.
TEST(TusHeaders, CountsNearTheTopDoNotOverflow) {
    EXPECT_TRUE(endsPast(kMax, 1, 10));
    EXPECT_TRUE(endsPast(1, kMax, kMax));
    EXPECT_TRUE(endsPast(kMax, kMax, kMax - 1));
}

}  // namespace
