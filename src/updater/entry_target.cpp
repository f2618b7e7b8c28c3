#include "updater/entry_target.hpp"

#include <vector>

namespace updater {

std::string cleanPath(std::string_view path) {
    const bool rooted = path.starts_with('/');
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);  // a relative path may climb above its start
            }
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return rooted ? "/" : ".";
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out;
}

std::optional<std::string> entryTarget(std::string_view destination, std::string_view entryName) {
    const std::string base = cleanPath(destination);
    std::string joined(destination);
    joined += '/';
    joined += entryName;
    std::string target = cleanPath(joined);

    if (target == base) return target;
    if (base == "/") return target;  // every rooted path lies inside "/"
    if (base == ".") {
        // Relative to the working directory: inside unless it climbs out.
        if (target == ".." || target.starts_with("../") || target.starts_with('/')) return std::nullopt;
        return target;
    }
    if (target.size() <= base.size() || !target.starts_with(base) || target[base.size()] != '/') return std::nullopt;
    // A base made of ".." components is a prefix of paths that climb further.
    std::string_view rest = std::string_view(target).substr(base.size() + 1);
    if (rest == ".." || rest.starts_with("../")) return std::nullopt;
    return target;
}

}  // namespace updater
