// "preferences.json" holds several of the player's settings side by side
// (transfer limits, the release channel); each is changed without losing the
// others.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace config {

// The file's object; an empty object when it is missing or is not one.
nlohmann::json readPreferences(const std::string& path);

// Reads the file, lets `change` edit its object, and writes it whole
// (temporary file, then rename), mode 0644 less the umask. Changes in this
// process are serialised, so two settings saved at once both stay.
core::Status updatePreferences(const std::string& path, const std::function<void(nlohmann::json&)>& change);

}  // namespace config
