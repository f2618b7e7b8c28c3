// The release channel a launcher follows, and the access code a private
// channel asks for. The latest-build query names the channel only when it is
// not "live", so servers without channels keep answering a live launcher.
#pragma once

#include <string>

#include "core/channel_name.hpp"

namespace updater {

struct ChannelChoice {
    std::string name{core::kDefaultChannel};
    std::string code;  // empty: none is sent
};

// The server's text for a channel it does not know: the one way its 404 tells
// an unknown channel from a channel without a build.
inline constexpr const char* kNoSuchChannelText = "no such channel";

}  // namespace updater
