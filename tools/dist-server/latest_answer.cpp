#include "latest_answer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "build_store.hpp"
#include "channel_set.hpp"
#include "core/channel_name.hpp"

namespace distserver {
namespace fs = std::filesystem;
namespace {

core::Status replaceFile(const fs::path& target, const std::string& text) {
    const fs::path temporary = target.string() + ".tmp";
    FileHandle file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file) return core::fail("cannot write " + temporary.string() + ": " + std::strerror(errno));
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(file.get(), data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::unlink(temporary.c_str());
            return core::fail("cannot write " + temporary.string() + ": " + std::strerror(err));
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(file.get()) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return core::fail("cannot replace " + target.string() + ": " + std::strerror(err));
    }
    return {};
}

}  // namespace

std::string latestAnswer(const Build& onChannel, const std::string& channel) {
    nlohmann::json data = onChannel;
    data["channel"] = channel;
    return nlohmann::json{{"status", "ok"}, {"data", std::move(data)}}.dump();
}

core::Status writeChannelLatestFiles(const fs::path& staticRoot, const BuildStore& store, const ChannelSet& channels) {
    const fs::path dir = staticRoot / "dist" / "api" / "v1" / "builds" / "latest";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return core::fail("cannot create " + dir.string() + ": " + ec.message());

    std::set<std::string> wanted;
    for (const std::string& channel : channels.publicNames()) {
        for (std::string_view platform : kPlatforms) {
            const auto build = store.latestOn(channel, std::string(platform));
            if (!build) continue;
            const std::string name = std::string(platform) + "." + channel + ".json";
            if (auto st = replaceFile(dir / name, latestAnswer(*build, channel)); !st) return st;
            wanted.insert(name);
        }
    }
    // Only names of this shape are ours: "<platform>.json" and anything else stay.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".json") || wanted.contains(name)) continue;
        const std::string stem = name.substr(0, name.size() - 5);
        const auto dot = stem.find('.');
        if (dot == std::string::npos) continue;
        const std::string platform = stem.substr(0, dot);
        const std::string channel = stem.substr(dot + 1);
        if (isKnownPlatform(platform) && core::isChannelName(channel)) fs::remove(entry.path(), ec);
    }
    return {};
}

}  // namespace distserver
