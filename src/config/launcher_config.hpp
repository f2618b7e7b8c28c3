// The launcher's settings record and its file "launcher.json".
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace config {

struct LauncherConfig {
    std::string DistServerURL;
    std::string InstallPath;
    std::string CurrentVersion;
    std::string AdminKey;         // held in memory only; read from old files, never written
    std::string VersionFilePath;  // written only when not empty
    std::string filePath;         // where Save writes; never read from the file

    // Writes the whole record to filePath (atomically: temporary file, then rename).
    core::Status Save() const;
    std::string GetPlatform() const;
};

// Defaults, then whatever the settings file supplies. Never fails.
LauncherConfig Load();

// HOME/Library/Application Support/Tarvine/launcher.json (relative when HOME is unset).
std::string configFilePath();
// HOME/Games/Tarvine (relative when HOME is unset).
std::string defaultInstallPath();

// The file's exact text for a record.
std::string serialise(const LauncherConfig& config);
// Applies a settings document to the record with the tolerant reading rules.
void applyDocument(LauncherConfig& config, std::string_view text);

}  // namespace config
