// Whether the launcher may install the build the distribution server offers:
// the studio must have signed a statement naming exactly that build, and it
// must not be older than the release already installed.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.hpp"
#include "protocol/latest_info.hpp"

namespace release {

inline constexpr const char* kNotSignedText = "this build is not signed by the studio";
inline constexpr const char* kOlderReleaseText = "refusing an older release than the one installed";

// The statement's sequence when `latest` carries a statement that verifies
// under one of `trustedKeys` (raw keys), names its platform, version, SHA-256,
// size and index digest exactly, and has a sequence not below
// `installedSequence`. Otherwise fails with one of the two texts above.
core::Result<std::int64_t> checkRelease(const protocol::LatestInfo& latest, std::span<const std::string> trustedKeys,
                                        std::int64_t installedSequence);

}  // namespace release
