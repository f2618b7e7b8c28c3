#include "config/channel_setting.hpp"

#include "config/preferences_file.hpp"
#include "core/channel_name.hpp"

namespace config {

std::string loadChannel(const std::string& preferencesPath) {
    const auto document = readPreferences(preferencesPath);
    const auto it = document.find("channel");
    if (it == document.end() || !it->is_string() || !core::isChannelName(it->get<std::string>()))
        return std::string(core::kDefaultChannel);
    return it->get<std::string>();
}

core::Status saveChannel(const std::string& preferencesPath, const std::string& channel) {
    if (!core::isChannelName(channel)) return core::fail("\"" + channel + "\" is not a channel name");
    return updatePreferences(preferencesPath, [&](nlohmann::json& document) {
        if (channel == core::kDefaultChannel)
            document.erase("channel");
        else
            document["channel"] = channel;
    });
}

}  // namespace config
