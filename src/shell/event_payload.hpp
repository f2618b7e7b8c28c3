// The JSON form in which an event's arguments reach the page, and the script a
// window evaluates to deliver one.
#pragma once

#include <cmath>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace shell {

inline bool hasJsonForm(const nlohmann::json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured())
        for (const auto& item : value)
            if (!hasJsonForm(item)) return false;
    return true;
}

// The arguments as a JSON array ("[]" for an event without one), or nothing
// when they have no JSON form (a non-finite number): such an event is dropped.
inline std::optional<std::string> eventArguments(const nlohmann::json* arg) {
    if (arg == nullptr) return std::string("[]");
    if (!hasJsonForm(*arg)) return std::nullopt;
    return nlohmann::json::array({*arg}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The script that hands an event to the page's dispatcher, or nothing when the
// event is dropped. The name goes in as a JSON string, so no text of the
// service's can break out of the call.
inline std::optional<std::string> eventScript(const std::string& name, const nlohmann::json* arg) {
    auto args = eventArguments(arg);
    if (!args) return std::nullopt;
    return "window.__tarvineDispatch && window.__tarvineDispatch(" +
           nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ", " + *args + ");";
}

}  // namespace shell
