// Kept apart so that the signing key is the only thing a build with another
// key has to compile differently.
#include "build_info.hpp"
#include "selfupdate/selfupdate.hpp"

namespace selfupdate {
std::string builtInUpdateKey() { return build_info::kUpdatePublicKey; }
}  // namespace selfupdate
