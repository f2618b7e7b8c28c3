// The player's bandwidth limits, kept in "preferences.json" beside
// "launcher.json" so that the settings file keeps its exact format.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace config {

struct TransferLimits {
    std::int64_t DownloadBytesPerSecond = 0;  // 0: unlimited
    std::int64_t UploadBytesPerSecond = 0;
};

inline void to_json(nlohmann::json& j, const TransferLimits& l) {
    j = nlohmann::json{{"downloadBytesPerSecond", l.DownloadBytesPerSecond},
                       {"uploadBytesPerSecond", l.UploadBytesPerSecond}};
}

// The limits the page sends: both keys optional (a missing one keeps `base`),
// each a whole number of at least 0.
core::Result<TransferLimits> parseTransferLimits(const nlohmann::json& value, const TransferLimits& base);

// "preferences.json" in the directory of `settingsFile`.
std::string preferencesFilePath(const std::string& settingsFile);
// The limits from the file; unlimited when it is missing or cannot be read.
TransferLimits loadTransferLimits(const std::string& path);
// Writes the file whole (temporary file, then rename), mode 0644 less the umask.
core::Status saveTransferLimits(const std::string& path, const TransferLimits& limits);

}  // namespace config
