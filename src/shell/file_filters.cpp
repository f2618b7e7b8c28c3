#include "shell/file_filters.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace shell {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "zip" for "*.zip"; nothing for a pattern that is not "*." and a plain extension.
std::optional<std::string> extensionOf(std::string_view pattern) {
    if (!pattern.starts_with("*.")) return std::nullopt;
    pattern.remove_prefix(2);
    // Further dots are fine: "*.tar.gz" gives "tar.gz". A wildcard or a slash in the rest is not.
    if (pattern.empty() || pattern.find_first_of("*?[]/\\") != std::string_view::npos) return std::nullopt;
    return std::string(pattern);
}

}  // namespace

std::vector<std::string> filterPatterns(const bridge::FileFilter& filter) {
    std::vector<std::string> patterns;
    std::string_view rest = filter.pattern;
    while (!rest.empty()) {
        const auto split = rest.find(';');
        const std::string_view one = trim(rest.substr(0, split));
        if (!one.empty()) patterns.emplace_back(one);
        rest = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
    }
    return patterns;
}

std::vector<std::string> allowedExtensions(const std::vector<bridge::FileFilter>& filters) {
    std::vector<std::string> extensions;
    for (const auto& filter : filters) {
        for (const auto& pattern : filterPatterns(filter)) {
            auto extension = extensionOf(pattern);
            if (!extension) return {};
            if (std::find(extensions.begin(), extensions.end(), *extension) == extensions.end())
                extensions.push_back(std::move(*extension));
        }
    }
    return extensions;
}

}  // namespace shell
