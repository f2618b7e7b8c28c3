#include "channel_pointers.hpp"

#include <algorithm>

#include "build_store.hpp"
#include "core/channel_name.hpp"

namespace distserver {
namespace {

const Build* heldBuild(const std::vector<Build>& builds, const std::string& platform, const std::string& version) {
    for (const Build& b : builds)
        if (b.platform == platform && b.version == version) return &b;
    return nullptr;
}

}  // namespace

core::Result<ChannelPointers> channelPointersFromManifest(const nlohmann::json& manifest,
                                                          const std::vector<Build>& builds) {
    ChannelPointers pointers;
    const auto channels = manifest.find("channels");
    if (channels == manifest.end()) {
        for (const Build& b : builds)  // the last one of a platform wins: the newest
            pointers[std::string(core::kDefaultChannel)][b.platform] = {b.version, b.sha256, b.statement, b.signature};
        return pointers;
    }
    if (!channels->is_object()) return core::fail("\"channels\" is not an object");
    for (const auto& [channel, platforms] : channels->items()) {
        if (!core::isChannelName(channel)) return core::fail("\"channels\" holds a malformed channel name");
        if (!platforms.is_object()) return core::fail("channel " + channel + " is not an object");
        for (const auto& [platform, entry] : platforms.items()) {
            ChannelPointer p;
            try {
                p.version = entry.at("version").get<std::string>();
                p.sha256 = entry.at("sha256").get<std::string>();
                p.statement = entry.value("statement", std::string());
                p.signature = entry.value("signature", std::string());
            } catch (const nlohmann::json::exception& e) {
                return core::fail("channel " + channel + " of " + platform + " is malformed: " + e.what());
            }
            const Build* held = heldBuild(builds, platform, p.version);
            if (!held || held->sha256 != p.sha256)
                return core::fail("channel " + channel + " of " + platform + " points at " + p.version +
                                  ", which is not held");
            pointers[channel][platform] = std::move(p);
        }
    }
    return pointers;
}

nlohmann::json toJson(const ChannelPointers& pointers) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [channel, platforms] : pointers) {
        nlohmann::json byPlatform = nlohmann::json::object();
        for (const auto& [platform, p] : platforms) {
            nlohmann::json entry{{"version", p.version}, {"sha256", p.sha256}};
            if (!p.statement.empty()) {
                entry["statement"] = p.statement;
                entry["signature"] = p.signature;
            }
            byPlatform[platform] = std::move(entry);
        }
        if (!byPlatform.empty()) out[channel] = std::move(byPlatform);
    }
    return out;
}

ChannelChange pointAtPublished(ChannelPointers& pointers, const Build& build, const std::string& channel) {
    for (auto& [name, platforms] : pointers) {
        const auto it = platforms.find(build.platform);
        if (name == channel || it == platforms.end() || it->second.version != build.version) continue;
        ChannelPointer& p = it->second;
        if (p.sha256 != build.sha256) p = {build.version, build.sha256, {}, {}};
    }
    ChannelChange change{channel, build.platform, build.version, std::nullopt};
    auto& slot = pointers[channel];
    if (const auto it = slot.find(build.platform); it != slot.end()) change.previous = it->second.version;
    slot[build.platform] = {build.version, build.sha256, build.statement, build.signature};
    return change;
}

std::optional<Build> buildOn(const ChannelPointers& pointers, const std::vector<Build>& builds,
                             const std::string& channel, const std::string& platform) {
    const auto c = pointers.find(channel);
    if (c == pointers.end()) return std::nullopt;
    const auto p = c->second.find(platform);
    if (p == c->second.end()) return std::nullopt;
    const Build* held = heldBuild(builds, platform, p->second.version);
    if (!held || held->sha256 != p->second.sha256) return std::nullopt;
    Build out = *held;
    out.statement = p->second.statement;
    out.signature = p->second.signature;
    return out;
}

std::vector<std::string> channelsAt(const ChannelPointers& pointers, const Build& build) {
    std::vector<std::string> out;
    for (const auto& [channel, platforms] : pointers) {
        const auto p = platforms.find(build.platform);
        if (p != platforms.end() && p->second.version == build.version && p->second.sha256 == build.sha256)
            out.push_back(channel);
    }
    // "live" first, as everywhere else.
    std::stable_partition(out.begin(), out.end(), [](const std::string& c) { return c == core::kDefaultChannel; });
    return out;
}

std::string describe(const ChannelChange& change) {
    return "channel " + change.channel + " of " + change.platform + ": " + change.version + " (was " +
           change.previous.value_or("none") + ")";
}

}  // namespace distserver
