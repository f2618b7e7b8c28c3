// Secrets that let only the launcher's own page drive the bridge.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace shell {

// 256 random bits from the kernel's CSPRNG, as 64 lower-case hex digits.
core::Result<std::string> newPageToken();

// Compares in time independent of where the texts differ.
bool sameToken(std::string_view a, std::string_view b);

}  // namespace shell
