// The page's files, compiled into the executable.
#pragma once

#include <span>
#include <string_view>

namespace shell {

struct Asset {
    std::string_view path;  // relative to the page's root, without a leading "/": "index.html"
    std::string_view mimeType;
    std::string_view data;
};

using AssetTable = std::span<const Asset>;

// The file for a request path ("/", "/index.html", "/assets/app.js"); "/" is
// the index page. Null when there is no such file.
inline const Asset* findAsset(AssetTable assets, std::string_view requestPath) {
    while (!requestPath.empty() && requestPath.front() == '/') requestPath.remove_prefix(1);
    if (requestPath.empty()) requestPath = "index.html";
    for (const Asset& asset : assets)
        if (asset.path == requestPath) return &asset;
    return nullptr;
}

}  // namespace shell
