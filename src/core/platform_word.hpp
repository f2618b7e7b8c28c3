#pragma once

namespace core {
// The platform this launcher installs and reports, used in server addresses,
// archive names and the install state.
inline constexpr const char* kPlatformWord = "macos";
}  // namespace core
