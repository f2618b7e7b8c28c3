#include "uploader/chunk_publish.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "chunks/chunk_codec.hpp"
#include "chunks/pack.hpp"
#include "core/channel_name.hpp"
#include "core/system_error.hpp"
#include "crypto/base64.hpp"
#include "crypto/sha256.hpp"
#include "release/signing.hpp"
#include "uploader/admin_exchange.hpp"
#include "uploader/chunk_query.hpp"
#include "uploader/resumable_upload.hpp"

namespace uploader {
namespace {

// The manifest route answers with the build's record: a few hundred bytes.
constexpr std::size_t kMaxPublishAnswer = 1 << 20;

// A directory of our own for the pack, gone on every way out.
class ScratchDirectory {
public:
    static core::Result<ScratchDirectory> make(const std::string& parent) {
        std::string pattern = (parent.empty() ? std::string("/tmp") : parent) + "/tarvine-publish-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return core::fail(core::systemError("create", pattern, errno));
        return ScratchDirectory(std::move(pattern));
    }
    ScratchDirectory(ScratchDirectory&& other) noexcept : path(std::exchange(other.path, {})) {}
    ScratchDirectory& operator=(ScratchDirectory&&) = delete;
    ~ScratchDirectory() {
        if (path.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;

private:
    explicit ScratchDirectory(std::string p) : path(std::move(p)) {}
};

struct NewPack {
    chunks::PackWriter::Finished file;
};

// Compresses every chunk in `missing` into one pack, in the order the
// manifest's chunk table lists them, so that the chunks of a file lie back
// to back and the same build against the same server makes the same pack
// (and an upload cut short in one run continues in the next).
core::Result<NewPack> writePack(std::stop_token stop, const std::string& archivePath, const ArchiveChunks& build,
                                std::set<chunks::Digest> missing, const std::string& directory,
                                chunks::ManifestBuilder& manifest) {
    auto writer = chunks::PackWriter::create(directory);
    if (!writer) return std::unexpected(writer.error());
    chunks::ChunkEncoder encoder;
    struct Placed {
        std::uint32_t size;
        std::uint64_t offset;
        std::uint32_t storedSize;
        chunks::Codec codec;
    };
    std::vector<std::pair<chunks::Digest, Placed>> placed;
    for (const ChunkedFile& file : build.files) {
        if (missing.empty()) break;
        const bool needed = std::any_of(file.chunks.begin(), file.chunks.end(),
                                        [&](const chunks::ChunkRef& c) { return missing.contains(c.sha256); });
        if (!needed) continue;
        const chunks::ChunkSink add = [&](const chunks::ChunkRef& ref, std::span<const std::uint8_t> bytes) -> core::Status {
            if (missing.erase(ref.sha256) == 0) return {};
            chunks::StoredChunk stored = encoder.encode(bytes);
            auto offset = (*writer)->append(stored.bytes);
            if (!offset) return std::unexpected(offset.error());
            placed.push_back({ref.sha256, Placed{ref.length, *offset, static_cast<std::uint32_t>(stored.bytes.size()), stored.codec}});
            return {};
        };
        if (auto s = rereadChunks(archivePath, file, add, stop); !s) return std::unexpected(s.error());
    }
    auto finished = (*writer)->finish();
    if (!finished) return std::unexpected(finished.error());
    for (const auto& [digest, p] : placed)
        manifest.locate(digest, p.size, {finished->name, finished->length, p.offset, p.storedSize, p.codec});
    return NewPack{*finished};
}

core::Status uploadPack(std::stop_token stop, const ChunkPublishJob& job, const NewPack& pack,
                        const ChunkPublishContext& context) {
    const int fd = ::open(pack.file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::wrapped("upload failed", core::systemError("open", pack.file.path, errno));
    ResumableTarget target;
    target.collectionUrl = job.distUrl + "/api/v1/builds/uploads";
    target.adminKey = job.adminKey;
    target.filePath = pack.file.path;
    target.fd = fd;
    target.size = static_cast<std::int64_t>(pack.file.length);
    target.fileName = chunks::packFileName(pack.file.name);
    target.packSha256 = crypto::toHex(pack.file.name);
    const core::Status sent =
        uploadResumable(stop, target, ResumableContext{context.onProgress, context.wake, context.limiter, context.records});
    ::close(fd);
    return sent;
}

}  // namespace

ManifestSigner signManifestWith(std::string privateKeyPem, std::string platform, std::string version,
                                ReleaseTarget target) {
    return [=](const std::string& sha256, std::int64_t size) -> core::Result<ReleaseSignature> {
        release::Statement statement;
        statement.platform = platform;
        statement.version = version;
        statement.sha256 = sha256;
        statement.size = size;
        statement.indexSHA256 = sha256;
        // The statement speaks for one channel and vouches for the notes too.
        statement.channel = target.channel;
        if (!target.notes.empty()) statement.notesSHA256 = crypto::sha256Hex(target.notes);
        statement.sequence = release::sequenceNow();
        auto made = release::signStatement(statement, privateKeyPem);
        if (!made) return std::unexpected(made.error());
        return ReleaseSignature{made->statement, made->signature};
    };
}

core::Result<ChunkPublished> publishChunks(std::stop_token stop, const ChunkPublishJob& job,
                                           const ArchiveChunks& build, const ChunkPublishContext& context) {
    ChunkPublished out;
    out.plan.bytes = build.bytes;

    // Each chunk once, in the order the manifest's chunk table will list them.
    std::vector<chunks::Digest> order;
    std::map<chunks::Digest, std::uint32_t> sizes;
    for (const ChunkedFile& file : build.files)
        for (const chunks::ChunkRef& c : file.chunks)
            if (sizes.try_emplace(c.sha256, c.length).second) order.push_back(c.sha256);
    out.plan.chunks = order.size();

    auto held = queryChunks(stop, job.distUrl, job.adminKey, order);
    if (!held) return std::unexpected(held.error());

    chunks::ManifestBuilder manifest(job.version, job.platform);
    std::set<chunks::Digest> missing;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::uint32_t size = sizes[order[i]];
        const auto& where = (*held)[i];
        if (!where) {
            missing.insert(order[i]);
            out.plan.newBytes += size;
            continue;
        }
        if (where->size != size)
            return core::fail("the server holds chunk " + crypto::toHex(order[i]) + " with " + std::to_string(where->size) +
                              " bytes, but the build's has " + std::to_string(size));
        manifest.locate(order[i], size, where->where);
    }
    out.plan.newChunks = missing.size();

    std::optional<ScratchDirectory> scratch;
    std::optional<NewPack> pack;
    if (!missing.empty()) {
        auto made = ScratchDirectory::make(job.workDirectory);
        if (!made) return std::unexpected(made.error());
        scratch.emplace(std::move(*made));
        auto written = writePack(stop, job.archivePath, build, std::move(missing), scratch->path, manifest);
        if (!written) return core::wrapped("cannot write the pack of new chunks", written.error());
        pack = std::move(*written);
        out.plan.packBytes = pack->file.length;
    }
    if (context.onPlan) context.onPlan(out.plan);
    if (pack) {
        if (auto sent = uploadPack(stop, job, *pack, context); !sent) return std::unexpected(sent.error());
    }

    for (const ChunkedFile& file : build.files) {
        std::vector<chunks::Digest> names;
        names.reserve(file.chunks.size());
        for (const chunks::ChunkRef& c : file.chunks) names.push_back(c.sha256);
        manifest.addFile(file.path, file.kind, file.mode, file.size, file.sha256, std::move(names));
    }
    auto built = manifest.build();
    if (!built) return std::unexpected(built.error());
    auto bytes = chunks::serializeManifest(*built);
    if (!bytes) return std::unexpected(bytes.error());
    out.manifestSha256 = crypto::toHex(crypto::sha256(*bytes));
    out.manifestSize = bytes->size();

    AdminPost post;
    post.url = job.distUrl + "/api/v1/builds/publish-manifest";
    post.adminKey = job.adminKey;
    post.body = std::move(*bytes);
    post.maxAnswerBytes = kMaxPublishAnswer;
    post.wake = context.wake;
    if (job.sign) {
        auto signature = job.sign(out.manifestSha256, static_cast<std::int64_t>(out.manifestSize));
        if (!signature) return core::wrapped("cannot sign the release", signature.error());
        post.headers = {{"X-Release-Statement", signature->statement}, {"X-Release-Signature", signature->signature}};
    }
    if (job.target.channel != core::kDefaultChannel) post.headers.emplace_back("X-Channel", job.target.channel);
    // Headers carry no line ends, and notes may hold any text.
    if (!job.target.notes.empty())
        post.headers.emplace_back("X-Release-Notes", crypto::encodeBase64(job.target.notes));
    auto answer = postToAdminRoute(stop, post);
    if (!answer) return core::wrapped("publish failed", answer.error());
    if (answer->head.status != 200)
        return core::fail("publish failed with status " + std::to_string(answer->head.status) + ": " + answer->body);
    out.answer = std::move(answer->body);
    return out;
}

}  // namespace uploader
