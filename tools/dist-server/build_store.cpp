#include "build_store.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "index_file.hpp"

namespace distserver {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWriteBufferBytes = 1 << 20;

core::Error systemError(const std::string& context, int err = errno) {
    return core::Error(context + ": " + std::strerror(err));
}

bool isLowerHexDigest(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string utcNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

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

// A rename or a new entry is durable only once its directory is synced.
core::Status syncDirectory(const fs::path& dir) {
    FileHandle handle(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!handle) return std::unexpected(systemError("open " + dir.string()));
    if (::fsync(handle.get()) != 0) return std::unexpected(systemError("sync " + dir.string()));
    return {};
}

core::Result<Build> buildFromJson(const nlohmann::json& j) {
    if (!j.is_object()) return core::fail("a build entry is not an object");
    Build b;
    try {
        b.version = j.at("version").get<std::string>();
        b.platform = j.at("platform").get<std::string>();
        b.size = j.at("size").get<std::int64_t>();
        b.sha256 = j.at("sha256").get<std::string>();
        b.uploadedAt = j.at("uploaded_at").get<std::string>();
        // Written by servers that index builds; checked against the file at load.
        if (auto it = j.find("index_sha256"); it != j.end() && it->is_string()) b.indexSha256 = it->get<std::string>();
        b.statement = j.value("statement", std::string());
        b.signature = j.value("signature", std::string());
        b.notes = j.value("notes", std::string());
    } catch (const nlohmann::json::exception& e) {
        return core::fail(std::string("a build entry is malformed: ") + e.what());
    }
    // The digest names the archive file, so it must never carry a path.
    if (!isLowerHexDigest(b.sha256)) return core::fail("build " + b.version + " has an invalid sha256");
    if (!isKnownPlatform(b.platform)) return core::fail("build " + b.version + " has an unknown platform");
    if (b.size < 0) return core::fail("build " + b.version + " has a negative size");
    if (!isLowerHexDigest(b.indexSha256)) b.indexSha256.clear();  // it names a file too: computed afresh instead
    return b;
}

}  // namespace

void to_json(nlohmann::json& j, const Build& b) {
    j = nlohmann::json{{"version", b.version},
                       {"platform", b.platform},
                       {"size", b.size},
                       {"sha256", b.sha256},
                       {"uploaded_at", b.uploadedAt}};
    if (!b.indexSha256.empty()) j["index_sha256"] = b.indexSha256;
    // An unsigned build's answer stays as it always was.
    if (!b.statement.empty()) {
        j["statement"] = b.statement;
        j["signature"] = b.signature;
    }
    if (!b.notes.empty()) j["notes"] = b.notes;
}

bool isKnownPlatform(std::string_view platform) {
    return std::find(std::begin(kPlatforms), std::end(kPlatforms), platform) != std::end(kPlatforms);
}

std::optional<std::string> versionProblem(std::string_view version) {
    if (version.empty()) return "version is empty";
    if (version.size() > 128) return "version is longer than 128 characters";
    // Dot segments are removed from addresses before they are sent.
    if (version == "." || version == "..") return "version must not be \".\" or \"..\"";
    for (char c : version) {
        if (c == '/' || c == '\\') return "version must not contain \"/\" or \"\\\"";
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            return "version must consist of printable ASCII characters";
        // The launcher puts the version into the download address unescaped;
        // with any of these the build could be published but never downloaded.
        if (c == ' ' || c == '?' || c == '#' || c == '%')
            return "version must not contain spaces or the characters \"?\", \"#\" and \"%\"";
    }
    return std::nullopt;
}

// ---- FileHandle -------------------------------------------------------------

FileHandle::~FileHandle() { reset(); }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
}

void FileHandle::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// ---- StagedUpload -----------------------------------------------------------

struct StagedUpload::Digest {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Digest() { EVP_MD_CTX_free(ctx); }
};

StagedUpload::~StagedUpload() {
    file_.reset();
    if (!published_ && !path_.empty()) ::unlink(path_.c_str());
}

core::Status StagedUpload::write(std::span<const char> bytes) {
    size_ += static_cast<std::int64_t>(bytes.size());
    EVP_DigestUpdate(digest_->ctx, bytes.data(), bytes.size());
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
    Digest copy;
    EVP_MD_CTX_copy_ex(copy.ctx, digest_->ctx);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(copy.ctx, digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0f]);
    }
    return text;
}

void StagedUpload::mark() {
    markedSize_ = size_;
    if (!markedDigest_) markedDigest_ = std::make_unique<Digest>();
    EVP_MD_CTX_copy_ex(markedDigest_->ctx, digest_->ctx);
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
    if (markedDigest_) EVP_MD_CTX_copy_ex(digest_->ctx, markedDigest_->ctx);
    else EVP_DigestInit_ex(digest_->ctx, EVP_sha256(), nullptr);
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
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest_->ctx, digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0f]);
    }
    sealed_ = text;
    return text;
}

// ---- BuildStore -------------------------------------------------------------

BuildStore::~BuildStore() = default;

core::Result<std::unique_ptr<BuildStore>> BuildStore::open(const fs::path& dataDir) {
    std::unique_ptr<BuildStore> store(new BuildStore());
    store->dir_ = dataDir;
    std::error_code ec;
    for (const fs::path& dir : {dataDir, dataDir / "archives", dataDir / "tmp"}) {
        fs::create_directories(dir, ec);
        if (ec) return core::fail("cannot create " + dir.string() + ": " + ec.message());
    }

    // Two servers on one directory would delete each other's uploads in progress.
    store->lock_.reset(::open((dataDir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!store->lock_) return std::unexpected(systemError("open " + (dataDir / ".lock").string()));
    if (::flock(store->lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return core::fail("data directory " + dataDir.string() + " is in use by another server");
        return std::unexpected(systemError("lock " + dataDir.string()));
    }

    if (auto st = store->load(); !st) return std::unexpected(st.error());
    if (store->indexEarlierBuilds()) {
        if (auto st = store->writeManifest(store->builds_, store->channels_); !st) return std::unexpected(st.error());
    }

    // Leftovers of an earlier run that ended abruptly.
    for (const auto& entry : fs::directory_iterator(dataDir / "tmp", ec)) {
        if (entry.path().filename().string().starts_with("upload-")) fs::remove(entry.path(), ec);
    }
    fs::remove(dataDir / "manifest.json.tmp", ec);
    store->removeUnreferencedArchives(store->builds_);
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
        std::error_code ec;
        const auto size = fs::file_size(archiveDir() / archiveName(*build), ec);
        if (ec || static_cast<std::int64_t>(size) != build->size) {
            return core::fail(manifest.string() + ": the archive of build " + build->version + " for " + build->platform +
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
        if (b.indexSha256.empty()) return std::optional<FileHandle>{};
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
        const fs::path path = archiveDir() / archiveName(b);
        auto file = std::make_shared<FileHandle>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!*file) return std::unexpected(systemError("open archive of " + b.version));
        return OpenArchive{b, std::move(file)};
    }
    return std::optional<OpenArchive>{};
}

core::Result<std::unique_ptr<StagedUpload>> BuildStore::stage() {
    std::unique_ptr<StagedUpload> upload(new StagedUpload());
    std::string name = (dir_ / "tmp" / "upload-XXXXXX").string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(systemError("create upload file"));
    ::fchmod(fd, 0644);
    upload->file_.reset(fd);
    upload->path_ = name;
    upload->digest_ = std::make_unique<StagedUpload::Digest>();
    EVP_DigestInit_ex(upload->digest_->ctx, EVP_sha256(), nullptr);
    upload->buffer_.resize(kWriteBufferBytes);
    return upload;
}

core::Result<Build> BuildStore::publish(StagedUpload& upload, const std::string& version, const std::string& platform,
                                        const std::string& statement, const std::string& signature,
                                        const ReleaseTarget& target) {
    if (onPublish) onPublish();
    auto digest = upload.seal();
    if (!digest) return std::unexpected(digest.error());
    Build build{version, platform, upload.size(), *digest, utcNow(), {}, statement, signature, target.notes};
    const fs::path archive = archiveDir() / archiveName(build);
    // Indexed before the lock is taken: reading a large archive takes a while,
    // and requests for other builds go on meanwhile.
    auto index = writeIndexFile(upload.path_, archiveDir(), build);
    if (!index) return std::unexpected(index.error());
    build.indexSha256 = *index;

    std::lock_guard lock(mutex_);
    // Renamed under the lock: an identical archive may be in use, and the
    // clean-up of another publish must not see this one unreferenced.
    if (::rename(upload.path_.c_str(), archive.c_str()) != 0) return std::unexpected(systemError("store archive"));
    upload.published_ = true;

    auto referenced = [](const std::vector<Build>& list, const std::string& sha) {
        return std::any_of(list.begin(), list.end(), [&](const Build& b) { return b.sha256 == sha; });
    };
    auto indexReferenced = [](const std::vector<Build>& list, const std::string& sha) {
        return std::any_of(list.begin(), list.end(), [&](const Build& b) { return b.indexSha256 == sha; });
    };
    std::vector<Build> next;
    for (const Build& b : builds_) {
        if (b.version != version || b.platform != platform) next.push_back(b);
    }
    next.push_back(build);
    ChannelPointers nextChannels = channels_;
    const ChannelChange change = pointAtPublished(nextChannels, build, target.channel);

    auto written = syncDirectory(archiveDir());
    if (written) written = writeManifest(next, nextChannels);
    if (!written) {
        if (!referenced(builds_, build.sha256)) ::unlink(archive.c_str());
        if (!build.indexSha256.empty() && !indexReferenced(builds_, build.indexSha256))
            ::unlink((archiveDir() / indexName(build)).c_str());
        return std::unexpected(written.error());
    }
    const std::vector<Build> previous = std::exchange(builds_, std::move(next));
    channels_ = std::move(nextChannels);
    if (onChannelChange) onChannelChange(change);
    for (const Build& old : previous) {
        if (!referenced(builds_, old.sha256)) ::unlink((archiveDir() / archiveName(old)).c_str());
        if (!old.indexSha256.empty() && !indexReferenced(builds_, old.indexSha256))
            ::unlink((archiveDir() / indexName(old)).c_str());
    }
    return build;
}

core::Status BuildStore::writeManifest(const std::vector<Build>& builds, const ChannelPointers& channels) const {
    const fs::path target = dir_ / "manifest.json";
    const fs::path temporary = dir_ / "manifest.json.tmp";
    const std::string text = nlohmann::json{{"builds", builds}, {"channels", toJson(channels)}}.dump(2) + "\n";

    FileHandle file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file) return std::unexpected(systemError("write manifest"));
    auto st = writeAll(file.get(), text.data(), text.size());
    if (st && ::fsync(file.get()) != 0) st = std::unexpected(systemError("sync manifest"));
    file.reset();
    if (st && ::rename(temporary.c_str(), target.c_str()) != 0) st = std::unexpected(systemError("replace manifest"));
    if (!st) {
        ::unlink(temporary.c_str());
        return core::wrapped("failed to save the manifest", st.error());
    }
    return syncDirectory(dir_);
}

void BuildStore::removeUnreferencedArchives(const std::vector<Build>& builds) const {
    std::set<std::string> keep;
    for (const Build& b : builds) {
        keep.insert(archiveName(b));
        if (!b.indexSha256.empty()) keep.insert(indexName(b));
    }
    auto ours = [](const std::string& name, std::string_view suffix) {
        return name.size() == 64 + suffix.size() && name.ends_with(suffix) && isLowerHexDigest(name.substr(0, 64));
    };
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(archiveDir(), ec)) {
        const std::string name = entry.path().filename().string();
        const bool stored = ours(name, ".zip") || ours(name, ".index.json");
        if ((stored && !keep.count(name)) || ours(name, ".index.json.tmp")) fs::remove(entry.path(), ec);
    }
}

}  // namespace distserver
