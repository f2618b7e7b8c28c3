// The latest answers of the release channels as files, for a static origin
// to serve without the server: one per public channel and platform beside
// live's <platform>.json. A private channel's build is never on a static
// origin, since anyone could read it there without the code.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "build_record.hpp"
#include "channel_pointers.hpp"
#include "core/error.hpp"

namespace distserver {

// Writes LATEST/<platform>.<channel>.json for every channel of
// `publicChannels` and platform it serves (each replaced by a rename, and
// left alone when unchanged so that a cache's copy stays valid), and removes
// those of channels that serve nothing there or are not public.
// "<platform>.json" and any other name stay as they are.
core::Status writeChannelLatestFiles(const std::filesystem::path& latestDir, const std::vector<Build>& builds,
                                     const ChannelPointers& pointers, const std::vector<std::string>& publicChannels);

}  // namespace distserver
