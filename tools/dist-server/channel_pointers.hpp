// What each release channel serves: per channel and platform, a pointer to a
// build the store holds, with the statement the studio signed for that
// channel. Moving a channel re-points it; no build is copied or sent again.
//
// Kept in DIR/manifest.json beside the builds:
//
//   "channels": {"live": {"macos": {"version": "1.2.0", "sha256": "...",
//                                   "statement": "...", "signature": "..."}}}
//
// A manifest written before channels existed has none: "live" then points at
// the newest build of each platform, which is what such a server served.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace distserver {

struct Build;

struct ChannelPointer {
    std::string version;
    std::string sha256;  // the archive's: names the build exactly, even when a version is published again
    // The studio's statement for this build on this channel (base64); both
    // empty when the move or publish came without one.
    std::string statement;
    std::string signature;

    bool operator==(const ChannelPointer&) const = default;
};

// channel -> platform -> pointer
using ChannelPointers = std::map<std::string, std::map<std::string, ChannelPointer>>;

// One channel of one platform pointed somewhere new, for the log.
struct ChannelChange {
    std::string channel;
    std::string platform;
    std::string version;
    std::optional<std::string> previous;  // nothing when the channel had no build for the platform
};

// The pointers of a manifest document whose builds are `builds` (in
// publication order). A pointer must name a held build.
core::Result<ChannelPointers> channelPointersFromManifest(const nlohmann::json& manifest, const std::vector<Build>& builds);
nlohmann::json toJson(const ChannelPointers& pointers);

// `build` was published on `channel`: that channel points at it with the
// upload's statement. Other channels that pointed at the build it replaced
// (same version and platform) follow it, keeping their statement only when
// the archive is the same one.
ChannelChange pointAtPublished(ChannelPointers& pointers, const Build& build, const std::string& channel);

// The build `channel` serves for `platform`, with the channel's statement
// in place of the upload's; nothing when it serves none.
std::optional<Build> buildOn(const ChannelPointers& pointers, const std::vector<Build>& builds,
                             const std::string& channel, const std::string& platform);

// The channels pointing at `build`, by name.
std::vector<std::string> channelsAt(const ChannelPointers& pointers, const Build& build);

// "channel C of P: V (was W)"
std::string describe(const ChannelChange& change);

}  // namespace distserver
