// SHA-256 and hex: the digests every index, record and upload check compares.
#include "crypto/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/hex.hpp"

namespace {

constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, KnownDigestsWhateverTheBytesComeAs) {
    EXPECT_EQ(crypto::sha256Hex(""), kEmpty);
    EXPECT_EQ(crypto::sha256Hex("abc"), kAbc);
    EXPECT_EQ(crypto::toHex(crypto::sha256(std::string("abc"))), kAbc);
    const std::vector<std::uint8_t> bytes{'a', 'b', 'c'};
    EXPECT_EQ(crypto::toHex(crypto::sha256(bytes)), kAbc);

    crypto::Sha256 pieces;
    pieces.update("a");
    pieces.update(std::span<const char>("b", 1));
    pieces.update(std::span<const unsigned char>(bytes).subspan(2));
    EXPECT_EQ(pieces.finishHex(), kAbc);
}

// The server reads a digest part-way and sets an upload back to a mark: a
// copy must go on from the same state without touching the original.
TEST(Sha256, ACopyGoesOnOnItsOwn) {
    crypto::Sha256 original;
    original.update("ab");
    crypto::Sha256 mark = original;
    original.update("c");
    crypto::Sha256 readPartWay = original;
    EXPECT_EQ(readPartWay.finishHex(), kAbc);
    mark.update("c");
    EXPECT_EQ(mark.finishHex(), kAbc);
    original.update("d");
    EXPECT_EQ(original.finishHex(), crypto::sha256Hex("abcd"));

    crypto::Sha256 assigned;
    assigned.update("something else");
    crypto::Sha256 from;
    assigned = from;
    EXPECT_EQ(assigned.finishHex(), kEmpty);
}

TEST(Hex, EncodesEachByteHighHalfFirst) {
    EXPECT_EQ(crypto::toHex(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
    EXPECT_EQ(crypto::toHex(std::string("\x0a\xff", 2), crypto::LetterCase::Upper), "0AFF");
    EXPECT_EQ(crypto::toHex(std::string()), "");
}

TEST(Hex, DecodesLowerCaseDigitsOnly) {
    const struct {
        std::string text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", ""},
        {"000fa5ff", std::string("\x00\x0f\xa5\xff", 4)},
        {"0", std::nullopt},
        {"0A", std::nullopt},
        {"0g", std::nullopt},
        {" 00", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(crypto::fromHex(c.text), c.bytes) << c.text;
}

TEST(Hex, ADigestIsExactly64LowerCaseDigits) {
    const auto digest = crypto::sha256FromHex(kAbc);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, crypto::sha256("abc"));
    EXPECT_TRUE(crypto::isSha256Hex(kEmpty));
    for (const std::string text : {std::string(kAbc).substr(0, 62), std::string(kAbc) + "00",
                                   std::string("BA") + std::string(kAbc).substr(2), std::string(64, 'g')}) {
        EXPECT_FALSE(crypto::sha256FromHex(text)) << text;
        EXPECT_FALSE(crypto::isSha256Hex(text)) << text;
    }
}

}  // namespace
