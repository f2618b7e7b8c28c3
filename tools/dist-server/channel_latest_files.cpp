#include "channel_latest_files.hpp"

#include <set>

#include "core/channel_name.hpp"
#include "durable_file.hpp"

namespace distserver {
namespace fs = std::filesystem;
core::Status writeChannelLatestFiles(const fs::path& latestDir, const std::vector<Build>& builds,
                                     const ChannelPointers& pointers, const std::vector<std::string>& publicChannels) {
    std::error_code ec;
    fs::create_directories(latestDir, ec);
    if (ec) return core::fail("cannot create " + latestDir.string() + ": " + ec.message());

    std::set<std::string> wanted;
    for (const std::string& channel : publicChannels) {
        for (std::string_view platform : kPlatforms) {
            const auto build = buildOn(pointers, builds, channel, std::string(platform));
            if (!build) continue;
            const std::string name = std::string(platform) + "." + channel + ".json";
            const std::string text = latestAnswer(*build, channel);
            if (fileContents(latestDir / name) != text) {
                if (auto st = writeFileSynced(latestDir / name, text); !st) return st;
            }
            wanted.insert(name);
        }
    }
    // Only names of this shape are ours: "<platform>.json" and anything else stay.
    for (const auto& entry : fs::directory_iterator(latestDir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".json") || wanted.contains(name)) continue;
        const std::string stem = name.substr(0, name.size() - 5);
        const auto dot = stem.find('.');
        if (dot == std::string::npos) continue;
        const std::string platform = stem.substr(0, dot);
        const std::string channel = stem.substr(dot + 1);
        if (isKnownPlatform(platform) && core::isChannelName(channel)) fs::remove(entry.path(), ec);
    }
    return {};
}

}  // namespace distserver
