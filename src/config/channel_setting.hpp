// The release channel the player follows, kept in "preferences.json" as
// "channel" (absent: live), never in launcher.json, whose format stays exact.
// A private channel's access code is a secret and is kept elsewhere, as the
// admin key is.
#pragma once

#include <string>

#include "core/error.hpp"

namespace config {

// The channel from the file; live when it is missing, unreadable or not a channel name.
std::string loadChannel(const std::string& preferencesPath);
// Sets "channel" (removed for live, as older launchers never wrote it), keeping the file's other settings.
core::Status saveChannel(const std::string& preferencesPath, const std::string& channel);

}  // namespace config
