// The build API's reading routes and the launcher files: the newest build,
// the manifest, a build's archive (whole, a range, or a redirect to the
// static origin) and its index.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

#include <nlohmann/json.hpp>

#include "byte_range.hpp"
#include "http_front.hpp"
#include "protocol/latest_info.hpp"

namespace distserver {
namespace {

// The two segments after `prefix` ("A/B"), or nothing when the path has
// any other shape.
std::optional<std::pair<std::string, std::string>> twoSegments(std::string_view path, std::string_view prefix) {
    const std::string_view rest = path.substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size() ||
        rest.find('/', slash + 1) != std::string_view::npos)
        return std::nullopt;
    return std::pair{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

}  // namespace

HttpFront::Result HttpFront::latest(Exchange& e) {
    const char* platform = e.query("platform");
    if (platform == nullptr) return answer(e, 400, "missing query parameter \"platform\"");
    if (!isKnownPlatform(platform)) return answer(e, 400, kPlatformProblem);
    const auto channel = requestedChannel(e);
    if (const auto* refusal = std::get_if<std::pair<int, std::string>>(&channel))
        return jsonError(e, refusal->first, refusal->second);
    const std::string& name = std::get<std::string>(channel);
    const auto build = store_.latestOn(name, platform);
    if (!build) return answer(e, 404, std::string("no build is published for ") + platform);
    return answer(e, 200, latestAnswer(*build, name), "application/json");
}

HttpFront::Result HttpFront::manifest(Exchange& e) {
    if (!keys_.accepts(e.header("X-Admin-Key")))
        return answer(e, 401, "invalid admin key");
    return answer(e, 200, nlohmann::json(store_.builds()).dump(), "application/json");
}

MHD_Response* HttpFront::fileResponse(int fd, std::uint64_t start, std::uint64_t length, const char* type) {
    MHD_Response* response = bodies_.respond(fd, start, length);
    if (response) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    return response;
}


HttpFront::Result HttpFront::redirect(Exchange& e, const std::string& name) {
    MHD_Response* response = textResponse("");
    if (response)
        MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, (options_.downloadBase + "/" + name).c_str());
    return e.queue(302, response);
}

// Platform first, unlike the download route: the index belongs to a platform's list of builds.
HttpFront::Result HttpFront::index(Exchange& e) {
    const auto segments = twoSegments(e.path(), kIndexPrefix);
    if (!segments) return answer(e, 404, "not found");
    const auto& [platform, version] = *segments;
    if (!isKnownPlatform(platform)) return answer(e, 400, kPlatformProblem);
    if (!options_.downloadBase.empty()) {
        const auto build = store_.find(version, platform);
        if (!build || build->indexSha256.empty()) return answer(e, 404, "no index for this build");
        return redirect(e, BuildStore::indexName(*build));
    }
    // Sent from its file as an archive is: a slow reader holds no copy of it.
    auto index = store_.openIndex(version, platform);
    if (!index) return answer(e, 500, index.error().message());
    if (!*index) return answer(e, 404, "no index for this build");
    struct stat info {};
    if (::fstat((*index)->get(), &info) != 0) return answer(e, 500, "cannot read the index");
    return e.queue(200, fileResponse((*index)->get(), 0, static_cast<std::uint64_t>(info.st_size), "application/json"));
}

HttpFront::Result HttpFront::download(Exchange& e) {
    const auto segments = twoSegments(e.path(), kDownloadPrefix);
    if (!segments) return answer(e, 404, "not found");
    const auto& [version, platform] = *segments;
    if (!options_.downloadBase.empty()) {
        const auto build = store_.find(version, platform);
        if (!build) return answer(e, 404, "no such build");
        return redirect(e, BuildStore::archiveName(*build));
    }
    auto archive = store_.openArchive(version, platform);
    if (!archive) return answer(e, 500, archive.error().message());
    if (!*archive) return answer(e, 404, "no such build");
    const Build& build = (*archive)->build;
    return sendFile(e, (*archive)->file->get(), static_cast<std::uint64_t>(build.size), "\"" + build.sha256 + "\"",
                    "application/zip", false);
}

HttpFront::Result HttpFront::sendFile(Exchange& e, int fd, std::uint64_t size, const std::string& etag,
                                      const char* type, bool immutable) {
    // A client resuming a file that has since been replaced gets the new one whole.
    const RangeDecision range = ifRangeHolds(e.header(MHD_HTTP_HEADER_IF_RANGE), etag)
                                    ? decideRange(e.header(MHD_HTTP_HEADER_RANGE), size)
                                    : RangeDecision{};
    MHD_Response* response = nullptr;
    int status = 200;
    switch (range.kind) {
        case RangeDecision::Kind::Whole:
            response = fileResponse(fd, 0, size, type);
            break;
        case RangeDecision::Kind::Partial:
            status = 206;
            response = fileResponse(fd, range.first, range.length, type);
            if (response)
                MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE,
                                        ("bytes " + std::to_string(range.first) + "-" +
                                         std::to_string(range.first + range.length - 1) + "/" + std::to_string(size))
                                            .c_str());
            break;
        case RangeDecision::Kind::Unsatisfiable:
            status = 416;
            response = textResponse("range not satisfiable");
            if (response)
                MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE,
                                        ("bytes */" + std::to_string(size)).c_str());
            break;
    }
    if (response) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
        MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, etag.c_str());
        // Named by its digest: the bytes behind the name never change.
        if (immutable)
            MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "public, max-age=31536000, immutable");
    }
    return e.queue(status, response);
}

HttpFront::Result HttpFront::launcherFile(Exchange& e) {
    struct LauncherFile {
        std::string_view name;
        const char* type;
    };
    static constexpr LauncherFile files[] = {
        {"launcher-version.json", "application/json"},
        {"Tarvine-Launcher-macos-update", "application/octet-stream"},
        {"Tarvine-Launcher-macos-update.sig", "text/plain"},
        {"Tarvine-Launcher-macos-update.statement", "text/plain"},
        {"Tarvine-Launcher-macos-update.statement.sig", "text/plain"},
    };
    const std::string_view name = std::string_view(e.path()).substr(std::string_view("/launcher/").size());
    const auto known = std::find_if(std::begin(files), std::end(files), [&](const LauncherFile& f) { return f.name == name; });
    if (known == std::end(files)) return answer(e, 404, "not found");
    // Read at each request, so a new release needs no restart.
    const std::filesystem::path path = *options_.launcherDir / std::string(known->name);
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return answer(e, 404, "not published");
    return e.queue(200, fileResponse(file.get(), 0, static_cast<std::uint64_t>(info.st_size), known->type));
}

}  // namespace distserver
