// Where the embedded page lives: one custom scheme and one host. A window shows
// nothing but this page and answers bridge messages from nothing else, so a
// dropped link, a redirect or a frame from elsewhere never reaches the service.
#pragma once

#include <optional>
#include <string_view>

namespace shell {

inline constexpr std::string_view kPageScheme = "tarvine";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kStartPageUrl = "tarvine://app/index.html";

// True for "tarvine://app", optionally followed by a path, query or fragment.
// Anything else (another scheme or host, user info, a port) is foreign.
bool isOwnPageUrl(std::string_view url);

// The request path of an own-page address without query or fragment ("/" when
// the address has none); nothing for a foreign address.
std::optional<std::string_view> ownPagePath(std::string_view url);

}  // namespace shell
