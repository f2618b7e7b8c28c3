// What the page posts to a window's script message handler: a call of a named
// operation, or the request to start a window drag. Both window backends read
// messages through this one parser, so they accept exactly the same texts.
#pragma once

#include <string>
#include <string_view>

namespace shell {

struct BridgeMessage {
    enum class Kind { Call, Drag, Malformed };
    Kind kind = Kind::Malformed;
    std::string name;           // the operation, for a call
    std::string argumentsJson;  // a JSON array, for a call
};

// {"call": NAME, "args": [...]} (args may be left out) or {"drag": true}.
BridgeMessage parseBridgeMessage(std::string_view text);

}  // namespace shell
