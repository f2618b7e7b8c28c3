#include "static_tree.hpp"

#include <sys/stat.h>
#include <unistd.h>


#include "channel_latest_files.hpp"
#include "core/channel_name.hpp"
#include "durable_file.hpp"

namespace distserver {
namespace fs = std::filesystem;

namespace {

bool sameFile(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// `target` becomes `source`'s bytes in one step: a reader sees the old file or the new one.
core::Status placeLink(const fs::path& source, const fs::path& target) {
    if (sameFile(source, target)) return {};
    const fs::path temporary = target.string() + ".tmp";
    ::unlink(temporary.c_str());
    if (::link(source.c_str(), temporary.c_str()) != 0) {
        std::error_code ec;
        fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
        if (ec) return core::fail("copy " + source.string() + " to " + temporary.string() + ": " + ec.message());
    }
    return renameInto(temporary, target);
}

// Removes every file two levels below `dir` (dir/A/B) not in `keep`, and the
// folders left empty.
void prune(const fs::path& dir, const std::set<fs::path>& keep) {
    std::error_code ec;
    for (const auto& outer : fs::directory_iterator(dir, ec)) {
        std::error_code inner;
        for (const auto& entry : fs::directory_iterator(outer.path(), inner))
            if (!keep.contains(entry.path())) fs::remove(entry.path(), inner);
        if (fs::is_empty(outer.path(), inner)) fs::remove(outer.path(), inner);
    }
}

}  // namespace

core::Status StaticTree::create() const {
    std::error_code ec;
    for (const fs::path& dir : {filesDir(), apiDir() / "latest", apiDir() / "download", apiDir() / "index"}) {
        fs::create_directories(dir, ec);
        if (ec) return core::fail("cannot create " + dir.string() + ": " + ec.message());
    }
    return {};
}

core::Status StaticTree::addFile(const fs::path& source, const std::string& name) const {
    const fs::path target = filesDir() / name;
    std::error_code ec;
    if (fs::exists(target, ec)) return {};  // named by its digest: the same bytes
    return placeLink(source, target);
}

core::Status StaticTree::writeLatest(const std::vector<Build>& builds, const ChannelPointers& channels,
                                    const std::vector<std::string>& publicChannels) const {
    core::Status result;
    const std::string live(core::kDefaultChannel);
    for (std::string_view platform : kPlatforms) {
        const fs::path answer = apiDir() / "latest" / (std::string(platform) + ".json");
        const auto build = buildOn(channels, builds, live, std::string(platform));
        if (!build) {
            ::unlink(answer.c_str());
            continue;
        }
        const std::string text = latestAnswer(*build, live);
        // Left alone when unchanged, so that a cache's copy stays valid.
        if (fileContents(answer) != text) {
            auto st = writeFileSynced(answer, text);
            if (!st && result) result = std::move(st);
        }
    }
    auto files = writeChannelLatestFiles(apiDir() / "latest", builds, channels, publicChannels);
    if (!files && result) result = std::move(files);
    return result;
}

core::Status StaticTree::update(const std::vector<Build>& builds, const ChannelPointers& channels,
                                const std::vector<std::string>& publicChannels,
                                const std::set<std::string>& files) const {
    core::Status result;
    auto keepFirstError = [&result](core::Status st) {
        if (!st && result) result = std::move(st);
    };
    keepFirstError(writeLatest(builds, channels, publicChannels));

    std::set<fs::path> downloads, indexes;
    for (const Build& b : builds) {
        if (b.fromChunks()) continue;  // no archive, and the index route has nothing for it
        const fs::path download = apiDir() / "download" / b.version / b.platform;
        std::error_code ec;
        fs::create_directories(download.parent_path(), ec);
        keepFirstError(placeLink(filesDir() / (b.sha256 + ".zip"), download));
        downloads.insert(download);
        if (b.indexSha256.empty()) continue;
        const fs::path index = apiDir() / "index" / b.platform / b.version;
        fs::create_directories(index.parent_path(), ec);
        keepFirstError(placeLink(filesDir() / (b.indexSha256 + ".index.json"), index));
        indexes.insert(index);
    }
    prune(apiDir() / "download", downloads);
    prune(apiDir() / "index", indexes);

    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(filesDir(), ec)) {
        std::error_code removing;
        if (!files.contains(entry.path().filename().string())) fs::remove(entry.path(), removing);
    }
    return result;
}

}  // namespace distserver
