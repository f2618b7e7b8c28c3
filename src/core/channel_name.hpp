// Release channels: every build is published on one ("live" unless said
// otherwise), and a launcher follows one. Names are short lower-case words,
// so they are safe in a query, a file name and a signed statement alike.
#pragma once

#include <string_view>

namespace core {

inline constexpr std::string_view kDefaultChannel = "live";
inline constexpr std::size_t kMaxChannelNameLength = 32;

// A lower-case letter, then up to 31 lower-case letters, digits or '-'.
constexpr bool isChannelName(std::string_view name) {
    if (name.empty() || name.size() > kMaxChannelNameLength) return false;
    if (name.front() < 'a' || name.front() > 'z') return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace core
