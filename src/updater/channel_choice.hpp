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

// The server's texts for a channel it refuses, as the contract between the
// two spells them; the launcher shows them as they come.
inline constexpr const char* kNoSuchChannelText = "no such channel";
inline constexpr const char* kNeedsCodeText = "this channel needs an access code";

}  // namespace updater
