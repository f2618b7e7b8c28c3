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
    // Why the file at filePath could not be read whole; empty when it was, or
    // when there was none. A save never replaces such a file: it is first kept
    // beside as "<name>.unreadable", so hand-edited settings are not lost.
    std::string unreadable;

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
// Returns why the document was not read whole (not JSON, not an object, a
// setting of the wrong type), or an empty text when nothing in it was lost.
std::string applyDocument(LauncherConfig& config, std::string_view text);

// Where a settings file that could not be read is kept.
std::string unreadableCopyPath(const std::string& settingsPath);

}  // namespace config
