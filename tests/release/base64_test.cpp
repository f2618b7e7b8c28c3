#include "release/base64.hpp"

#include <gtest/gtest.h>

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
        EXPECT_EQ(release::decodeBase64(c.text), c.bytes);
    }
}

TEST(EncodeBase64, WritesPaddedTextThatDecodesBack) {
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {std::string("\x00\xff\xfe\x10", 4), "AP/+EA=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(release::encodeBase64(c.bytes), c.text);
        EXPECT_EQ(release::decodeBase64(c.text), c.bytes);
    }
}
