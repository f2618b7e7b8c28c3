// The certificate authorities a test build verifies TLS peers against, so a
// test can put a server with a throwaway authority of its own on loopback.
// Verification is never turned off: the peer must still present a valid
// chain to one of these authorities, for the address asked for. Builds
// without TARVINE_TEST_OVERRIDES always use the system's authorities.
#pragma once

#include <optional>
#include <string>

namespace net {

// The PEM file that replaces the system's authorities: the one set in this
// process, else the file named by TARVINE_TEST_CA_FILE; nothing in other builds.
std::optional<std::string> testAuthorities();

// For a test's own process; nothing goes back to the environment's choice.
void setTestAuthorities(std::optional<std::string> pemFile);

}  // namespace net
