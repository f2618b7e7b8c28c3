// The latest answer of a channel, as the latest route sends it and as the
// static tree holds it for a static origin to serve without the server.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace distserver {

class BuildStore;
class ChannelSet;
struct Build;

// {"status": "ok", "data": {... the build ..., "channel": C, "notes"?}}
std::string latestAnswer(const Build& onChannel, const std::string& channel);

// Writes STATIC/dist/api/v1/builds/latest/<platform>.<channel>.json for every
// public channel and platform the store serves, each replaced by a rename,
// and removes those of channels that serve nothing there or are private (a
// private channel's build is never on a static origin). Call it after every
// publish and move; `staticRoot` is the static tree's top directory.
core::Status writeChannelLatestFiles(const std::filesystem::path& staticRoot, const BuildStore& store,
                                     const ChannelSet& channels);

}  // namespace distserver
