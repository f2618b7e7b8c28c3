#include "build_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "archive_chunking.hpp"
#include "chunks/manifest_patch.hpp"
#include "chunks/pack.hpp"
#include "durable_file.hpp"
#include "crypto/hex.hpp"
#include "index_file.hpp"
#include "protocol/latest_info.hpp"

namespace distserver {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWriteBufferBytes = 1 << 20;

core::Error systemError(const std::string& context, int err = errno) {
    return core::Error(context + ": " + std::strerror(err));
}

// write() may take fewer bytes than asked: if it writes 60 of 100, data moves on by 60 and 40
// remain. A call interrupted by a signal before any byte was written is tried again.
core::Status writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(systemError("write"));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

// ---- FileHandle -------------------------------------------------------------

FileHandle::~FileHandle() { reset(); }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // exchange() leaves -1 in the source, so just one of the two handles will close the
    // descriptor; reset() first closes the one held here.
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
}

void FileHandle::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// ---- StagedUpload -----------------------------------------------------------

StagedUpload::~StagedUpload() {
    file_.reset();
    if (!published_ && !path_.empty()) ::unlink(path_.c_str());
}

core::Status StagedUpload::write(std::span<const char> bytes) {
    size_ += static_cast<std::int64_t>(bytes.size());
    digest_.update(bytes);
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), buffer_.size() - buffered_);
        std::memcpy(buffer_.data() + buffered_, bytes.data(), n);
        buffered_ += n;
        bytes = bytes.subspan(n);
        if (buffered_ == buffer_.size()) {
            if (auto st = flush(); !st) return st;
        }
    }
    return {};
}

std::string StagedUpload::digestSoFar() const {
    crypto::Sha256 copy = digest_;
    return copy.finishHex();
}

void StagedUpload::mark() {
    markedSize_ = size_;
    markedDigest_ = digest_;
}

core::Status StagedUpload::rollBack() {
    if (sealed_) return core::fail("the upload is sealed");
    const std::int64_t onDisk = size_ - static_cast<std::int64_t>(buffered_);
    if (markedSize_ >= onDisk) {
        buffered_ = static_cast<std::size_t>(markedSize_ - onDisk);
    } else {
        buffered_ = 0;
        // Writes go on at the file's position, which must not leave a hole.
        if (::ftruncate(file_.get(), markedSize_) != 0 || ::lseek(file_.get(), markedSize_, SEEK_SET) < 0)
            return std::unexpected(systemError("truncate upload"));
    }
    size_ = markedSize_;
    digest_ = markedDigest_ ? *markedDigest_ : crypto::Sha256();
    return {};
}

core::Status StagedUpload::flush() {
    auto st = writeAll(file_.get(), buffer_.data(), buffered_);
    buffered_ = 0;
    return st;
}

core::Result<std::string> StagedUpload::seal() {
    if (sealed_) return *sealed_;
    if (auto st = flush(); !st) return std::unexpected(st.error());
    if (::fsync(file_.get()) != 0) return std::unexpected(systemError("sync upload"));
    file_.reset();
    sealed_ = digest_.finishHex();
    return *sealed_;
}

// ---- BuildStore -------------------------------------------------------------

BuildStore::~BuildStore() {
    chunker_.request_stop();
    if (chunker_.joinable()) chunker_.join();
}

core::Result<std::unique_ptr<BuildStore>> BuildStore::open(const fs::path& dataDir,
                                                          std::vector<std::string> publicChannels) {
    std::unique_ptr<BuildStore> store(new BuildStore());
    store->dir_ = dataDir;
    store->publicChannels_ = std::move(publicChannels);
    store->tree_ = StaticTree(store->staticDir());
    std::error_code ec;
    for (const fs::path& dir : {dataDir, store->archiveDir(), dataDir / "tmp", store->manifestDir(), store->packDir()}) {
        fs::create_directories(dir, ec);
        if (ec) return core::fail("cannot create " + dir.string() + ": " + ec.message());
    }
    if (auto st = store->tree_.create(); !st) return std::unexpected(st.error());

    // Two servers on one directory would delete each other's uploads in progress.
    store->lock_.reset(::open((dataDir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!store->lock_) return std::unexpected(systemError("open " + (dataDir / ".lock").string()));
    if (::flock(store->lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return core::fail("data directory " + dataDir.string() + " is in use by another server");
        return std::unexpected(systemError("lock " + dataDir.string()));
    }

    if (auto st = store->load(); !st) return std::unexpected(st.error());
    bool changed = store->indexEarlierBuilds();
    auto manifests = store->loadChunkManifests();
    if (!manifests) return std::unexpected(manifests.error());
    if (changed || *manifests) {
        if (auto st = store->writeManifest(store->builds_, store->channels_); !st) return std::unexpected(st.error());
    }

    // Leftovers of an earlier run that ended abruptly.
    for (const auto& entry : fs::directory_iterator(dataDir / "tmp", ec)) {
        if (entry.path().filename().string().starts_with("upload-")) fs::remove(entry.path(), ec);
    }
    fs::remove(dataDir / "manifest.json.tmp", ec);
    store->removeUnreferencedFiles();

    // The static tree is made whole again: a crash may have cut an update short.
    {
        std::lock_guard lock(store->mutex_);
        for (const Build& b : store->builds_)
            for (const auto& [name, source] : store->storedFilesOf(b))
                if (auto st = store->tree_.addFile(source, name); !st) return std::unexpected(st.error());
        if (auto st = store->tree_.update(store->builds_, store->channels_, store->publicChannels_,
                                          store->publishedFileNames(store->builds_));
            !st)
            return std::unexpected(st.error());
    }
    return store;
}

core::Status BuildStore::load() {
    const fs::path manifest = dir_ / "manifest.json";
    std::ifstream in(manifest, std::ios::binary);
    if (!in) {
        if (!fs::exists(manifest)) return {};
        return core::fail("cannot read " + manifest.string());
    }
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        return core::fail(manifest.string() + ": " + e.what());
    }
    if (!doc.is_object() || !doc.contains("builds") || !doc["builds"].is_array())
        return core::fail(manifest.string() + ": expected an object with a \"builds\" list");
    for (const auto& entry : doc["builds"]) {
        auto build = buildFromJson(entry);
        if (!build) return core::wrapped(manifest.string(), build.error());
        // A build published from chunks has its manifest where others have their archive.
        const fs::path file = build->fromChunks() ? manifestDir() / manifestName(build->manifestSha256)
                                                  : archiveDir() / archiveName(*build);
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        if (ec || static_cast<std::int64_t>(size) != build->size) {
            return core::fail(manifest.string() + ": the " + (build->fromChunks() ? "manifest" : "archive") +
                              " of build " + build->version + " for " + build->platform +
                              " is missing or has the wrong size");
        }
        builds_.push_back(std::move(*build));
    }
    auto channels = channelPointersFromManifest(doc, builds_);
    if (!channels) return core::wrapped(manifest.string(), channels.error());
    channels_ = std::move(*channels);
    return {};
}

std::optional<Build> BuildStore::latest(std::string_view platform) const {
    return latestOn(std::string(core::kDefaultChannel), std::string(platform));
}

std::vector<Build> BuildStore::builds() const {
    std::lock_guard lock(mutex_);
    return builds_;
}

std::optional<Build> BuildStore::find(std::string_view version, std::string_view platform) const {
    std::lock_guard lock(mutex_);
    for (const Build& b : builds_) {
        if (b.version == version && b.platform == platform) return b;
    }
    return std::nullopt;
}

bool BuildStore::indexEarlierBuilds() {
    std::lock_guard lock(mutex_);
    bool changed = false;
    for (Build& b : builds_) {
        if (b.fromChunks()) continue;  // its manifest is its index
        if (!b.indexSha256.empty()) {
            auto digest = indexFileDigest(archiveDir() / indexName(b));
            if (digest && *digest == b.indexSha256) continue;
        }
        // Builds published before indexes existed, or whose index file was lost.
        auto digest = writeIndexFile(archiveDir() / archiveName(b), archiveDir(), b);
        std::string next = digest ? *digest : std::string();
        if (next != b.indexSha256) changed = true;
        b.indexSha256 = std::move(next);
    }
    return changed;
}

core::Result<std::optional<FileHandle>> BuildStore::openIndex(std::string_view version,
                                                              std::string_view platform) const {
    // Opened under the lock so that a concurrent publish cannot remove the file first.
    std::lock_guard lock(mutex_);
    for (const Build& b : builds_) {
        if (b.version != version || b.platform != platform) continue;
        if (b.indexSha256.empty() || b.fromChunks()) return std::optional<FileHandle>{};
        const fs::path path = archiveDir() / indexName(b);
        FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) return std::unexpected(systemError("open index of " + b.version));
        return std::optional<FileHandle>(std::move(file));
    }
    return std::optional<FileHandle>{};
}

core::Result<std::optional<BuildStore::OpenArchive>> BuildStore::openArchive(std::string_view version,
                                                                           std::string_view platform) const {
    // Opened under the lock so that a concurrent publish cannot remove the
    // archive between the lookup and the open.
    std::lock_guard lock(mutex_);
    for (const Build& b : builds_) {
        if (b.version != version || b.platform != platform) continue;
        if (b.fromChunks()) return std::optional<OpenArchive>{};
        const fs::path path = archiveDir() / archiveName(b);
        auto file = std::make_shared<FileHandle>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!*file) return std::unexpected(systemError("open archive of " + b.version));
        return OpenArchive{b, std::move(file)};
    }
    return std::optional<OpenArchive>{};
}

std::string BuildStore::patchName(const Build& build) {
    return chunks::manifestPatchName(build.manifestSha256, build.manifestPatchFrom);
}

core::Result<std::optional<FileHandle>> BuildStore::openPublishedFile(std::string_view name) const {
    auto digestBefore = [&](std::string_view suffix) -> std::optional<std::string> {
        if (name.size() != 64 + suffix.size() || !name.ends_with(suffix) || !crypto::isSha256Hex(name.substr(0, 64)))
            return std::nullopt;
        return std::string(name.substr(0, 64));
    };
    std::lock_guard lock(mutex_);
    auto published = [&](auto&& uses) { return std::any_of(builds_.begin(), builds_.end(), uses); };
    std::optional<fs::path> path;
    if (auto hex = digestBefore(".zip")) {
        if (published([&](const Build& b) { return !b.fromChunks() && b.sha256 == *hex; }))
            path = archiveDir() / name;
    } else if (auto hex = digestBefore(".index.json")) {
        if (published([&](const Build& b) { return !b.fromChunks() && b.indexSha256 == *hex; }))
            path = archiveDir() / name;
    } else if (auto hex = digestBefore(".manifest")) {
        if (published([&](const Build& b) { return b.manifestSha256 == *hex; })) path = manifestDir() / name;
    } else if (auto hex = digestBefore(".pack")) {
        if (catalogue_.packLength(*crypto::sha256FromHex(*hex))) path = packDir() / name;
    } else if (auto patch = chunks::parseManifestPatchName(name)) {
        if (published([&](const Build& b) { return b.manifestSha256 == patch->to && b.manifestPatchFrom == patch->from; }))
            path = manifestDir() / name;
    }
    if (!path) return std::optional<FileHandle>{};
    FileHandle file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::unexpected(systemError("open " + std::string(name)));
    return std::optional<FileHandle>(std::move(file));
}

core::Result<std::unique_ptr<StagedUpload>> BuildStore::stage() {
    std::unique_ptr<StagedUpload> upload(new StagedUpload());
    std::string name = (dir_ / "tmp" / "upload-XXXXXX").string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(systemError("create upload file"));
    ::fchmod(fd, 0644);
    upload->file_.reset(fd);
    upload->path_ = name;
    upload->buffer_.resize(kWriteBufferBytes);
    return upload;
}

core::Result<FileHandle> BuildStore::scratchFile() {
    std::string name = (dir_ / "tmp" / "scratch-XXXXXX").string();
    FileHandle file(::mkostemp(name.data(), O_CLOEXEC));
    if (!file) return std::unexpected(systemError("create scratch file"));
    ::unlink(name.c_str());
    return file;
}

core::Result<Build> BuildStore::publish(StagedUpload& upload, const std::string& version, const std::string& platform,
                                        const std::string& statement, const std::string& signature,
                                        const ReleaseTarget& target) {
    if (onPublish) onPublish();
    auto digest = upload.seal();
    if (!digest) return std::unexpected(digest.error());
    Build build{version, platform, upload.size(), *digest, utcNow(), {}, statement, signature, {}, target.notes};
    const fs::path archive = archiveDir() / archiveName(build);
    // Indexed and chunked before the lock is taken: reading a large archive
    // takes a while, and requests for other builds go on meanwhile.
    auto index = writeIndexFile(upload.path_, archiveDir(), build);
    if (!index) return std::unexpected(index.error());
    build.indexSha256 = *index;
    core::Result<std::optional<ChunkedArchive>> chunked = std::optional<ChunkedArchive>();
    if (chunkBuilds) chunked = chunkArchive(upload.path_, version, platform, catalogue_, packDir());
    if (!chunked) return core::wrapped("cannot chunk the build", chunked.error());
    std::string patchFrom;
    if (*chunked) {
        build.manifestSha256 = crypto::toHex((*chunked)->digest);
        if (auto st = storeManifest(build.manifestSha256, (*chunked)->bytes); !st) return std::unexpected(st.error());
        patchFrom = newestManifest(platform, target.channel);
        if (!storeManifestPatch(patchFrom, build.manifestSha256, (*chunked)->bytes)) patchFrom.clear();
    }

    std::lock_guard lock(mutex_);
    build.manifestPatchFrom = patchStillFits(platform, target.channel, build.manifestSha256, patchFrom);
    // Renamed under the lock: an identical archive may be in use, and the
    // clean-up of another publish must not see this one unreferenced.
    if (::rename(upload.path_.c_str(), archive.c_str()) != 0) return std::unexpected(systemError("store archive"));
    upload.published_ = true;

    std::vector<Build> next;
    for (const Build& b : builds_) {
        if (b.version != version || b.platform != platform) next.push_back(b);
    }
    next.push_back(build);
    ChannelPointers nextChannels = channels_;
    const ChannelChange change = pointAtPublished(nextChannels, build, target.channel);
    auto installed = syncDirectory(archiveDir());
    if (installed)
        installed = install(std::move(next), std::move(nextChannels), build, *chunked ? &(*chunked)->manifest : nullptr);
    if (!installed) {
        auto referenced = [&](auto&& uses) { return std::any_of(builds_.begin(), builds_.end(), uses); };
        if (!referenced([&](const Build& b) { return b.sha256 == build.sha256; })) ::unlink(archive.c_str());
        if (!build.indexSha256.empty() && !referenced([&](const Build& b) { return b.indexSha256 == build.indexSha256; }))
            ::unlink((archiveDir() / indexName(build)).c_str());
        if (!build.manifestSha256.empty() &&
            !referenced([&](const Build& b) { return b.manifestSha256 == build.manifestSha256; }))
            ::unlink((manifestDir() / manifestName(build.manifestSha256)).c_str());
        if (!build.manifestPatchFrom.empty() && !referenced([&](const Build& b) {
                return b.manifestSha256 == build.manifestSha256 && b.manifestPatchFrom == build.manifestPatchFrom;
            }))
            ::unlink((manifestDir() / patchName(build)).c_str());
        return std::unexpected(installed.error());
    }
    if (onChannelChange) onChannelChange(change);
    return build;
}

std::vector<std::pair<std::string, fs::path>> BuildStore::storedFilesOf(const Build& b) const {
    std::vector<std::pair<std::string, fs::path>> files;
    if (!b.fromChunks()) {
        files.emplace_back(archiveName(b), archiveDir() / archiveName(b));
        if (!b.indexSha256.empty()) files.emplace_back(indexName(b), archiveDir() / indexName(b));
    }
    if (!b.manifestSha256.empty()) {
        files.emplace_back(manifestName(b.manifestSha256), manifestDir() / manifestName(b.manifestSha256));
        if (!b.manifestPatchFrom.empty()) files.emplace_back(patchName(b), manifestDir() / patchName(b));
        if (auto packs = packsOf_.find(b.manifestSha256); packs != packsOf_.end())
            for (const std::string& pack : packs->second) files.emplace_back(pack, packDir() / pack);
    }
    return files;
}

std::set<std::string> BuildStore::publishedFileNames(const std::vector<Build>& builds) const {
    std::set<std::string> names;
    for (const Build& b : builds)
        for (auto& [name, source] : storedFilesOf(b)) names.insert(std::move(name));
    return names;
}

core::Status BuildStore::install(std::vector<Build> next, ChannelPointers channels, const Build& added,
                                 const chunks::BuildManifest* manifest) {
    if (manifest) {
        std::vector<std::string>& packs = packsOf_[added.manifestSha256];
        packs.clear();
        for (const chunks::PackRef& p : manifest->packs) packs.push_back(chunks::packFileName(p.name));
    }
    // In the static tree before any answer names them.
    for (const auto& [name, source] : storedFilesOf(added))
        if (auto st = tree_.addFile(source, name); !st) return st;
    if (auto st = writeManifest(next, channels); !st) return st;
    if (manifest) catalogue_.add(*manifest);

    const std::vector<Build> previous = std::exchange(builds_, std::move(next));
    channels_ = std::move(channels);
    const std::set<std::string> keep = publishedFileNames(builds_);
    for (const Build& old : previous) {
        for (const auto& [name, source] : storedFilesOf(old)) {
            // Packs stay: the catalogue may lead the next publish to any of their chunks.
            if (!keep.contains(name) && !name.ends_with(".pack")) ::unlink(source.c_str());
        }
        if (!old.manifestSha256.empty() && !keep.contains(manifestName(old.manifestSha256)))
            packsOf_.erase(old.manifestSha256);
    }
    // The build is published; a route that could not be written is put right at the next start.
    if (auto st = tree_.update(builds_, channels_, publicChannels_, keep); !st)
        std::fprintf(stderr, "cannot update the static tree: %s\n", st.error().message().c_str());
    return {};
}

void BuildStore::writeLatestAnswers() const {
    if (auto st = tree_.writeLatest(builds_, channels_, publicChannels_); !st)
        std::fprintf(stderr, "cannot update the static tree: %s\n", st.error().message().c_str());
}

core::Status BuildStore::writeManifest(const std::vector<Build>& builds, const ChannelPointers& channels) const {
    const std::string text = nlohmann::json{{"builds", builds}, {"channels", toJson(channels)}}.dump(2) + "\n";
    if (auto st = writeFileSynced(dir_ / "manifest.json", text); !st)
        return core::wrapped("failed to save the manifest", st.error());
    return syncDirectory(dir_);
}

void BuildStore::removeUnreferencedFiles() const {
    std::set<std::string> keep;
    {
        std::lock_guard lock(mutex_);
        keep = publishedFileNames(builds_);
    }
    auto ours = [](const std::string& name, std::string_view suffix) {
        return name.size() == 64 + suffix.size() && name.ends_with(suffix) && crypto::isSha256Hex(name.substr(0, 64));
    };
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(archiveDir(), ec)) {
        const std::string name = entry.path().filename().string();
        const bool stored = ours(name, ".zip") || ours(name, ".index.json");
        if ((stored && !keep.count(name)) || ours(name, ".index.json.tmp")) fs::remove(entry.path(), ec);
    }
    for (const auto& entry : fs::directory_iterator(manifestDir(), ec)) {
        const std::string name = entry.path().filename().string();
        const bool patch = chunks::parseManifestPatchName(name).has_value();
        const bool patchWritten = name.ends_with(".tmp") && chunks::parseManifestPatchName(name.substr(0, name.size() - 4));
        if (((ours(name, ".manifest") || patch) && !keep.count(name)) || ours(name, ".manifest.tmp") || patchWritten)
            fs::remove(entry.path(), ec);
    }
    for (const auto& entry : fs::directory_iterator(packDir(), ec)) {
        const std::string name = entry.path().filename().string();
        // ".pack-*": a pack that was being written.
        if ((ours(name, ".pack") && !keep.count(name)) || name.starts_with(".pack-")) fs::remove(entry.path(), ec);
    }
}

}  // namespace distserver
