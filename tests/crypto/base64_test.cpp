// Base64 as keys, signatures and statements travel (blanks around allowed)
// and as request headers carry it (nothing but the alphabet and its padding).
#include "crypto/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

TEST(DecodeBase64, AcceptsPaddedTextOnly) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", std::string()},
        {"TQ==", std::string("M")},
        {"TWE=", std::string("Ma")},
        {"TWFu", std::string("Man")},
        {" TWFu\n", std::string("Man")},
        {"AP8=", std::string("\x00\xff", 2)},
        {"TWF", std::nullopt},
        {"TQ", std::nullopt},
        {"T===", std::nullopt},
        {"TQ==TWFu", std::nullopt},
        {"TW=u", std::nullopt},
        {"TW-u", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(crypto::decodeBase64Trimmed(c.text), c.bytes);
    }
}

TEST(DecodeBase64, StrictDecodingIsDecodedWithItsPadding) {
    const struct {
        std::string text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"AAA=", std::string(2, '\0')},
        {"YQ=", std::nullopt},
        {"Y===", std::nullopt},
        {"YQ!=", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(crypto::decodeBase64(c.text), c.bytes) << c.text;
}

// Found by fuzzing the server's headers: blanks around the text and "=" inside
// it were passed to a decoder that skipped or took them and counted the wrong
// length, so a value came out with bytes it never had.
TEST(DecodeBase64, StrictDecodingRefusesBlanksAndInnerPadding) {
    for (const std::string text : {"0M=5", "YQ==    ", "    YWJj", "YQ==\t\t\t\t", "YW Jj", " TWFu\n"})
        EXPECT_EQ(crypto::decodeBase64(text), std::nullopt) << text;
}

TEST(EncodeBase64, WritesPaddedTextThatDecodesBack) {
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {std::string("\x00\xff\xfe\x10", 4), "AP/+EA=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(crypto::encodeBase64(c.bytes), c.text);
        EXPECT_EQ(crypto::decodeBase64Trimmed(c.text), c.bytes);
        EXPECT_EQ(crypto::decodeBase64(c.text), c.bytes);
    }
}
