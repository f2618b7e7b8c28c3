// The release keys a launcher trusts. Several may be trusted at once, so the
// studio can rotate its key: ship a launcher that trusts old and new, sign
// with the new one, and drop the old one in a later launcher.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace release {

// The name of both the build setting and the environment variable.
inline constexpr const char* kReleaseKeysVariable = "TARVINE_RELEASE_PUBLIC_KEYS";

// Raw 32-byte keys from base64 keys separated by blanks or commas. An entry
// that is not a base64 Ed25519 key fails the whole list: a launcher whose
// trust is misconfigured must refuse rather than trust less than intended.
core::Result<std::vector<std::string>> parsePublicKeys(std::string_view list);

// The keys built into this launcher followed by those in the environment
// variable. The environment can add keys, never remove the built-in ones.
core::Result<std::vector<std::string>> trustedReleaseKeys();

// The build setting's text (empty when the launcher was built without keys).
std::string builtInReleaseKeys();

}  // namespace release
