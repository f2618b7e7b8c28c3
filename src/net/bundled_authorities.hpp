// The certificate authorities an application bundle ships. libcurl built by
// Homebrew looks for Homebrew's own file of authorities, which a player's Mac
// does not have; the launcher's bundle carries Mozilla's list in
// Contents/Resources and points libcurl at it.
#pragma once

#include <optional>
#include <string>

namespace net {

// Set once at start, before any request.
void setBundledAuthorities(std::optional<std::string> pemFile);

// The file libcurl verifies peers against: a test build's override
// (test_authorities.hpp), else the bundle's file, else none (libcurl's own default).
std::optional<std::string> authoritiesFile();

}  // namespace net
