// Command line of "tarvine-publish promote" and "tarvine-publish rollback":
// pointing a channel at a build the server already holds.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace publish {

struct MoveOptions {
    std::string server;
    std::string platform;
    std::string version;              // the held build the channel is pointed at
    std::string channel;              // the channel that moves
    std::optional<std::string> from;  // promote: the channel the build must be on now
    std::optional<std::string> signKey;
    bool json = false;
};

// `args` after the command word ("promote" or "rollback").
core::Result<MoveOptions> parsePromoteOptions(std::span<const std::string_view> args);
core::Result<MoveOptions> parseRollbackOptions(std::span<const std::string_view> args);

extern const char* const kMoveUsage;

}  // namespace publish
