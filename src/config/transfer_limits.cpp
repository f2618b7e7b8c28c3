#include "config/transfer_limits.hpp"

#include <filesystem>

#include "config/preferences_file.hpp"

namespace config {
namespace {

core::Result<std::int64_t> rateOf(const nlohmann::json& value, const char* key) {
    const std::string what = std::string("\"") + key + "\"";
    if (!value.is_number_integer()) return core::fail(what + " must be a whole number of bytes per second");
    // The library also counts unsigned values as integers, so they are range-checked before the
    // cast: 9223372036854775808 is one past INT64_MAX and would turn negative. Fractions and forms
    // such as 1e3 were already refused as floats.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return core::fail(what + " is too large");
        return static_cast<std::int64_t>(n);
    }
    const auto n = value.get<std::int64_t>();
    if (n < 0) return core::fail(what + " must not be negative");
    return n;
}

}  // namespace

core::Result<TransferLimits> parseTransferLimits(const nlohmann::json& value, const TransferLimits& base) {
    if (!value.is_object()) return core::fail("transfer limits must be an object");
    // Changes go to a copy, so a bad second rate returns an error without a half-updated result.
    TransferLimits limits = base;
    if (auto it = value.find("downloadBytesPerSecond"); it != value.end()) {
        auto rate = rateOf(*it, "downloadBytesPerSecond");
        if (!rate) return core::fail(rate.error());
        limits.DownloadBytesPerSecond = *rate;
    }
    if (auto it = value.find("uploadBytesPerSecond"); it != value.end()) {
        auto rate = rateOf(*it, "uploadBytesPerSecond");
        if (!rate) return core::fail(rate.error());
        limits.UploadBytesPerSecond = *rate;
    }
    return limits;
}

std::string preferencesFilePath(const std::string& settingsFile) {
    return (std::filesystem::path(settingsFile).parent_path() / "preferences.json").string();
}

TransferLimits loadTransferLimits(const std::string& path) {
    // A hand-edited value that makes no sense leaves that limit off.
    auto parsed = parseTransferLimits(readPreferences(path), {});
    return parsed ? *parsed : TransferLimits{};
}

core::Status saveTransferLimits(const std::string& path, const TransferLimits& limits) {
    // The file holds other settings too (the channel): only the limits change.
    return updatePreferences(path, [&](nlohmann::json& document) { document.update(nlohmann::json(limits)); });
}

}  // namespace config
