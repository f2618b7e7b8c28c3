// Promotion and rollback: asks the server to point a channel at a build it
// holds, with a freshly signed statement when a release key is given.
#pragma once

#include <string>

#include "core/error.hpp"
#include "move_options.hpp"

namespace publish {

// What the server answered for a move that took place.
struct MovedChannel {
    std::string channel;
    std::string platform;
    std::string version;
    std::string previous;  // empty when the channel served nothing for the platform
};

// Errors carry the server's own text.
core::Result<MovedChannel> moveChannel(const MoveOptions& options, const std::string& adminKey);

}  // namespace publish
