// Whether the launcher may install the build the distribution server offers:
// the studio must have signed a statement naming exactly that build, and it
// must not be older than the release already installed.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/channel_name.hpp"
#include "core/error.hpp"
#include "protocol/latest_info.hpp"

namespace release {

inline constexpr const char* kNotSignedText = "this build is not signed by the studio";
inline constexpr const char* kOlderReleaseText = "refusing an older release than the one installed";

// The statement's sequence when `latest` carries a statement that verifies
// under one of `trustedKeys` (raw keys), names its platform, version, SHA-256,
// size, index digest and the digest of its notes exactly, is released on
// `channel` (the one the launcher follows), and has a sequence not below
// `installedSequence` (the highest accepted on that channel). Otherwise fails
// with one of the two texts above, or with releasedElsewhereText.
core::Result<std::int64_t> checkRelease(const protocol::LatestInfo& latest, std::span<const std::string> trustedKeys,
                                        std::int64_t installedSequence,
                                        std::string_view channel = core::kDefaultChannel);

// "this build was released on beta, not live"
std::string releasedElsewhereText(std::string_view releasedOn, std::string_view followed);

}  // namespace release
