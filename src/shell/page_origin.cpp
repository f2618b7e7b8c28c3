#include "shell/page_origin.hpp"

#include <cctype>

namespace shell {

namespace {

bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// What follows "tarvine://app" in an own-page address, or nothing.
std::optional<std::string_view> afterAuthority(std::string_view url) {
    // URL parsers lower-case the scheme, so a caller may hand it either way.
    if (url.size() < kPageScheme.size() || !sameLetters(url.substr(0, kPageScheme.size()), kPageScheme))
        return std::nullopt;
    url.remove_prefix(kPageScheme.size());
    if (!url.starts_with("://")) return std::nullopt;
    url.remove_prefix(3);
    const auto end = url.find_first_of("/?#");
    const std::string_view authority = url.substr(0, end);
    // Exact: "app@elsewhere", "app:80" or "App" are not the page.
    if (authority != kPageHost) return std::nullopt;
    return end == std::string_view::npos ? std::string_view() : url.substr(end);
}

}  // namespace

bool isOwnPageUrl(std::string_view url) { return afterAuthority(url).has_value(); }

std::optional<std::string_view> ownPagePath(std::string_view url) {
    auto rest = afterAuthority(url);
    if (!rest) return std::nullopt;
    std::string_view path = rest->substr(0, rest->find_first_of("?#"));
    if (path.empty()) path = "/";
    return path;
}

}  // namespace shell
