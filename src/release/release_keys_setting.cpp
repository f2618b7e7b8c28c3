// Kept apart, like the update key, so that a build with other keys has one
// translation unit to compile differently.
#include "build_info.hpp"
#include "release/trusted_keys.hpp"

namespace release {
std::string builtInReleaseKeys() { return build_info::kReleasePublicKeys; }
}  // namespace release
