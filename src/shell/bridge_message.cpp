#include "shell/bridge_message.hpp"

#include <nlohmann/json.hpp>

namespace shell {

BridgeMessage parseBridgeMessage(std::string_view text) {
    BridgeMessage message;
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return message;
    if (const auto drag = json.find("drag"); drag != json.end()) {
        if (*drag == true && json.size() == 1) message.kind = BridgeMessage::Kind::Drag;
        return message;
    }
    const auto call = json.find("call");
    if (call == json.end() || !call->is_string()) return message;
    const auto args = json.find("args");
    if (args != json.end() && !args->is_array()) return message;
    message.kind = BridgeMessage::Kind::Call;
    message.name = call->get<std::string>();
    message.argumentsJson = args == json.end() ? "[]" : args->dump();
    return message;
}

}  // namespace shell
