// The messages a window's script handler accepts from the page.
#include "shell/bridge_message.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace {

using Kind = shell::BridgeMessage::Kind;

// Feeds page messages as text to parseBridgeMessage and compares the kind, name and argument text
// it returns. A row of the table is one message with its expected reading: a call, a drag or
// malformed.
struct Case {
    std::string_view text;
    Kind kind;
    // Left empty in the drag and malformed rows, which makes the loop check that such a message
    // carries no name or arguments.
    std::string_view name = {};
    std::string_view arguments = {};
};

TEST(BridgeMessage, ReadsCallsAndDragsAndRefusesTheRest) {
    const Case cases[] = {
        {R"({"call":"GetPlatform","args":[]})", Kind::Call, "GetPlatform", "[]"},
        {R"({"call":"GetPlatform"})", Kind::Call, "GetPlatform", "[]"},
        {R"({"call":"UploadBuild","args":["macos","/tmp/a b.zip","1.0"]})", Kind::Call, "UploadBuild",
         R"(["macos","/tmp/a b.zip","1.0"])"},
        {R"({"call":"SetInstallPath","args":[{"nested":[1,2.5,null]}]})", Kind::Call, "SetInstallPath",
         R"([{"nested":[1,2.5,null]}])"},
        {R"({"drag":true})", Kind::Drag},
        // Refused: not JSON, not an object, a name that is not text, arguments
        // that are not a list, a drag that says something else.
        {"", Kind::Malformed},
        {"GetPlatform", Kind::Malformed},
        {R"(["GetPlatform"])", Kind::Malformed},
        {R"("GetPlatform")", Kind::Malformed},
        {R"({"call":42})", Kind::Malformed},
        {R"({"call":null})", Kind::Malformed},
        {R"({"args":[]})", Kind::Malformed},
        {R"({"call":"SetInstallPath","args":"/tmp"})", Kind::Malformed},
        {R"({"call":"SetInstallPath","args":{"0":"/tmp"}})", Kind::Malformed},
        {R"({"drag":false})", Kind::Malformed},
        {R"({"drag":true,"call":"WindowClose"})", Kind::Malformed},
        {R"({"call":"GetPlatform","args":[])", Kind::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto message = shell::parseBridgeMessage(c.text);
        EXPECT_EQ(message.kind, c.kind);
        EXPECT_EQ(message.name, c.name);
        EXPECT_EQ(message.argumentsJson, c.arguments);
    }
}

}  // namespace
