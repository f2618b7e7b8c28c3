// The chunk side of the build store: the manifests read back at start, builds
// published from chunks, uploaded packs, and the chunking of builds published
// before chunks existed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <tuple>

#include "archive_chunking.hpp"
#include "build_store.hpp"
#include "chunks/manifest_patch.hpp"
#include "chunks/pack.hpp"
#include "durable_file.hpp"

namespace distserver {
namespace fs = std::filesystem;

namespace {

// The bytes of the manifest stored as `path`, when they are those named `sha256`.
core::Result<std::string> readStoredManifestBytes(const fs::path& path, const std::string& sha256) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return core::fail(path.string() + " is missing");
    if (size > chunks::kMaxManifestSize) return core::fail(path.string() + " is larger than any manifest");
    std::string text = fileContents(path);
    if (crypto::toHex(crypto::sha256(text)) != sha256) return core::fail(path.string() + " does not hold its bytes");
    return text;
}

core::Result<chunks::BuildManifest> readStoredManifest(const fs::path& path, const std::string& sha256) {
    auto text = readStoredManifestBytes(path, sha256);
    if (!text) return core::fail(text.error());
    auto manifest = chunks::parseManifest(*text);
    if (!manifest) return core::wrapped(path.string(), manifest.error());
    return manifest;
}

}  // namespace

core::Result<bool> BuildStore::loadChunkManifests() {
    std::lock_guard lock(mutex_);
    bool changed = false;
    bool earlier = false;
    for (Build& b : builds_) {
        if (b.manifestSha256.empty()) {
            earlier = earlier || !b.indexSha256.empty();  // only a readable zip can be chunked
            continue;
        }
        auto manifest = readStoredManifest(manifestDir() / manifestName(b.manifestSha256), b.manifestSha256);
        if (manifest) {
            for (const chunks::PackRef& pack : manifest->packs) {
                std::error_code ec;
                const auto length = fs::file_size(packDir() / chunks::packFileName(pack.name), ec);
                if (ec || length != pack.length) {
                    manifest = core::fail("pack " + crypto::toHex(pack.name) + " is missing or has the wrong size");
                    break;
                }
            }
        }
        if (!manifest) {
            // Nothing else holds a build published from chunks.
            if (b.fromChunks())
                return core::wrapped("build " + b.version + " for " + b.platform, manifest.error());
            // A zip build is chunked again.
            b.manifestSha256.clear();
            changed = true;
            earlier = earlier || !b.indexSha256.empty();
            continue;
        }
        catalogue_.add(*manifest);
        std::vector<std::string>& packs = packsOf_[b.manifestSha256];
        packs.clear();
        for (const chunks::PackRef& p : manifest->packs) packs.push_back(chunks::packFileName(p.name));
        // A lost patch is made again, if the build is still its platform's newest.
        std::error_code ec;
        if (!b.manifestPatchFrom.empty() && !fs::is_regular_file(manifestDir() / patchName(b), ec)) {
            b.manifestPatchFrom.clear();
            changed = true;
        }
    }
    for (Build& b : builds_)
        if (b.manifestSha256.empty() && !b.manifestPatchFrom.empty()) {
            b.manifestPatchFrom.clear();
            changed = true;
        }
    earlierBuildsDone_ = !earlier && patchesWanted().empty();
    return changed;
}

// The manifest the launchers following `channel` hold now: that of the build
// the channel serves, or before the channel serves one, the platform's newest.
std::string BuildStore::newestManifest(std::string_view platform, const std::string& channel) const {
    std::lock_guard lock(mutex_);
    if (auto on = buildOn(channels_, builds_, channel, std::string(platform)); on && !on->manifestSha256.empty())
        return on->manifestSha256;
    for (auto it = builds_.rbegin(); it != builds_.rend(); ++it)
        if (it->platform == platform) return it->manifestSha256;
    return {};
}

bool BuildStore::storeManifestPatch(const std::string& from, const std::string& to, std::string_view toBytes) const {
    if (from.empty() || from == to) return false;
    // Read while a concurrent publish may remove it: then there is no patch.
    auto old = readStoredManifestBytes(manifestDir() / manifestName(from), from);
    if (!old) return false;
    auto patch = chunks::makeManifestPatch(*old, toBytes);
    if (!patch) {
        std::fprintf(stderr, "cannot make the manifest patch to %s: %s\n", to.c_str(), patch.error().message().c_str());
        return false;
    }
    if (patch->size() >= toBytes.size()) return false;
    const fs::path target = manifestDir() / chunks::manifestPatchName(to, from);
    if (auto st = writeFileSynced(target, *patch); !st || !syncDirectory(manifestDir())) {
        std::fprintf(stderr, "cannot store the manifest patch to %s\n", to.c_str());
        ::unlink(target.c_str());
        return false;
    }
    return true;
}

std::string BuildStore::patchStillFits(std::string_view platform, const std::string& channel, const std::string& to,
                                       const std::string& from) const {
    if (from.empty()) return {};
    if (auto on = buildOn(channels_, builds_, channel, std::string(platform)); on && on->manifestSha256 == from)
        return from;
    for (auto it = builds_.rbegin(); it != builds_.rend(); ++it) {
        if (it->platform != platform) continue;
        if (it->manifestSha256 == from) return from;
        break;
    }
    // Another build of the platform was published meanwhile: the patch leads from a manifest no launcher is told of.
    const bool used = std::any_of(builds_.begin(), builds_.end(),
                                  [&](const Build& b) { return b.manifestSha256 == to && b.manifestPatchFrom == from; });
    if (!used) ::unlink((manifestDir() / chunks::manifestPatchName(to, from)).c_str());
    return {};
}

std::vector<std::pair<Build, std::string>> BuildStore::patchesWanted() const {
    std::vector<std::pair<Build, std::string>> wanted;
    for (std::string_view platform : kPlatforms) {
        const Build* newest = nullptr;
        const Build* before = nullptr;
        for (auto it = builds_.rbegin(); it != builds_.rend(); ++it) {
            if (it->platform != platform) continue;
            if (!newest) {
                newest = &*it;
            } else {
                before = &*it;
                break;
            }
        }
        if (newest && before && !newest->manifestSha256.empty() && newest->manifestPatchFrom.empty() &&
            !before->manifestSha256.empty() && before->manifestSha256 != newest->manifestSha256)
            wanted.emplace_back(*newest, before->manifestSha256);
    }
    return wanted;
}

void BuildStore::patchNewestBuilds(std::stop_token stop) {
    std::vector<std::pair<Build, std::string>> wanted;
    {
        std::lock_guard lock(mutex_);
        wanted = patchesWanted();
    }
    for (const auto& [build, from] : wanted) {
        if (stop.stop_requested()) return;
        auto bytes = readStoredManifestBytes(manifestDir() / manifestName(build.manifestSha256), build.manifestSha256);
        if (!bytes || !storeManifestPatch(from, build.manifestSha256, *bytes)) continue;

        std::lock_guard lock(mutex_);
        std::vector<Build> updated = builds_;
        Build* newest = nullptr;
        for (Build& b : updated)
            if (b.platform == build.platform) newest = &b;
        // Replaced while the patch was being made: a newer build came, which made its own.
        if (newest == nullptr || newest->version != build.version || newest->sha256 != build.sha256 ||
            newest->uploadedAt != build.uploadedAt || newest->manifestSha256 != build.manifestSha256 ||
            !newest->manifestPatchFrom.empty()) {
            const bool used = std::any_of(builds_.begin(), builds_.end(), [&](const Build& b) {
                return b.manifestSha256 == build.manifestSha256 && b.manifestPatchFrom == from;
            });
            if (!used) ::unlink((manifestDir() / chunks::manifestPatchName(build.manifestSha256, from)).c_str());
            continue;
        }
        Build* same = newest;
        same->manifestPatchFrom = from;
        const Build added = *same;
        if (auto st = install(std::move(updated), channels_, added, nullptr); !st) {
            std::fprintf(stderr, "cannot record the manifest patch of %s for %s: %s\n", build.version.c_str(),
                         build.platform.c_str(), st.error().message().c_str());
            ::unlink((manifestDir() / patchName(added)).c_str());
        }
    }
}

core::Status BuildStore::storeManifest(const std::string& sha256, std::string_view bytes) const {
    if (auto st = writeFileSynced(manifestDir() / manifestName(sha256), bytes); !st) return st;
    return syncDirectory(manifestDir());
}

core::Result<Build> BuildStore::publishManifest(std::string_view bytes, const chunks::BuildManifest& manifest,
                                                const std::string& statement, const std::string& signature,
                                                const ReleaseTarget& target) {
    if (onPublish) onPublish();
    const std::string sha256 = crypto::toHex(crypto::sha256(bytes));
    Build build{manifest.version, manifest.platform, static_cast<std::int64_t>(bytes.size()), sha256, utcNow(),
                sha256, statement, signature, sha256, target.notes};
    if (auto st = storeManifest(sha256, bytes); !st) return std::unexpected(st.error());
    std::string patchFrom = newestManifest(build.platform, target.channel);
    if (!storeManifestPatch(patchFrom, sha256, bytes)) patchFrom.clear();

    std::lock_guard lock(mutex_);
    build.manifestPatchFrom = patchStillFits(build.platform, target.channel, sha256, patchFrom);
    std::vector<Build> next;
    for (const Build& b : builds_) {
        if (b.version != build.version || b.platform != build.platform) next.push_back(b);
    }
    next.push_back(build);
    ChannelPointers nextChannels = channels_;
    const ChannelChange change = pointAtPublished(nextChannels, build, target.channel);
    if (auto st = install(std::move(next), std::move(nextChannels), build, &manifest); !st) {
        const bool used = std::any_of(builds_.begin(), builds_.end(),
                                      [&](const Build& b) { return b.manifestSha256 == sha256; });
        if (!used) ::unlink((manifestDir() / manifestName(sha256)).c_str());
        const bool patchUsed = std::any_of(builds_.begin(), builds_.end(), [&](const Build& b) {
            return b.manifestSha256 == sha256 && b.manifestPatchFrom == build.manifestPatchFrom;
        });
        if (!build.manifestPatchFrom.empty() && !patchUsed) ::unlink((manifestDir() / patchName(build)).c_str());
        return std::unexpected(st.error());
    }
    if (onChannelChange) onChannelChange(change);
    return build;
}

core::Status BuildStore::storePack(StagedUpload& upload, const std::string& sha256) {
    auto digest = upload.seal();
    if (!digest) return std::unexpected(digest.error());
    if (*digest != sha256) return core::fail("the pack's SHA-256 is " + *digest + ", not " + sha256);
    const fs::path target = packDir() / (sha256 + ".pack");
    std::error_code ec;
    // Named by its digest: a pack already there holds these very bytes, and
    // may be in use, so it stays as it is.
    if (fs::exists(target, ec)) return {};
    if (::rename(upload.path_.c_str(), target.c_str()) != 0)
        return core::fail(std::string("cannot store the pack: ") + std::strerror(errno));
    upload.published_ = true;
    return syncDirectory(packDir());
}

void BuildStore::startChunkingEarlierBuilds() {
    {
        std::lock_guard lock(mutex_);
        if (earlierBuildsDone_) return;
    }
    chunker_ = std::jthread([this](std::stop_token stop) { chunkEarlierBuilds(stop); });
}

void BuildStore::waitForEarlierBuilds() const {
    if (!chunkBuilds) return;  // nothing is chunked, so nothing is waited for
    std::unique_lock lock(mutex_);
    chunkedEarlier_.wait(lock, [this] { return earlierBuildsDone_; });
}

void BuildStore::chunkEarlierBuilds(std::stop_token stop) {
    // Each build is tried once: one that cannot be chunked stays without a manifest.
    std::set<std::tuple<std::string, std::string, std::string>> tried;
    for (;;) {
        std::optional<Build> next;
        {
            std::lock_guard lock(mutex_);
            for (const Build& b : builds_) {
                if (!b.manifestSha256.empty() || b.indexSha256.empty() ||
                    tried.contains({b.version, b.platform, b.sha256}))
                    continue;
                next = b;
                break;
            }
        }
        if (!next || stop.stop_requested()) break;
        tried.insert({next->version, next->platform, next->sha256});

        // Read through its own descriptor: a publish that replaces the build meanwhile does not cut it short.
        auto chunked = chunkArchive(archiveDir() / archiveName(*next), next->version, next->platform, catalogue_,
                                    packDir(), stop);
        if (!chunked) {
            if (chunked.error().is(core::ErrorKind::Canceled)) break;
            std::fprintf(stderr, "cannot chunk build %s for %s: %s\n", next->version.c_str(), next->platform.c_str(),
                         chunked.error().message().c_str());
            continue;
        }
        if (!*chunked) continue;
        const std::string sha256 = crypto::toHex((*chunked)->digest);
        if (auto st = storeManifest(sha256, (*chunked)->bytes); !st) {
            std::fprintf(stderr, "cannot store the manifest of %s for %s: %s\n", next->version.c_str(),
                         next->platform.c_str(), st.error().message().c_str());
            continue;
        }

        std::lock_guard lock(mutex_);
        std::vector<Build> updated = builds_;
        Build* same = nullptr;
        for (Build& b : updated)
            if (b.version == next->version && b.platform == next->platform && b.sha256 == next->sha256 &&
                b.manifestSha256.empty())
                same = &b;
        auto used = [&] {
            return std::any_of(builds_.begin(), builds_.end(), [&](const Build& b) { return b.manifestSha256 == sha256; });
        };
        if (same == nullptr) {
            // Replaced while it was being chunked.
            if (!used()) ::unlink((manifestDir() / manifestName(sha256)).c_str());
            continue;
        }
        same->manifestSha256 = sha256;
        const Build added = *same;
        if (auto st = install(std::move(updated), channels_, added, &(*chunked)->manifest); !st) {
            std::fprintf(stderr, "cannot record the manifest of %s for %s: %s\n", next->version.c_str(),
                         next->platform.c_str(), st.error().message().c_str());
            if (!used()) ::unlink((manifestDir() / manifestName(sha256)).c_str());
        }
    }
    patchNewestBuilds(stop);
    std::lock_guard lock(mutex_);
    earlierBuildsDone_ = true;
    chunkedEarlier_.notify_all();
}

}  // namespace distserver
