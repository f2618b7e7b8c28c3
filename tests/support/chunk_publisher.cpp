#include "support/chunk_publisher.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "chunks/chunk_codec.hpp"
#include "chunks/chunker.hpp"
#include "chunks/pack.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

ChunkPublisher::ChunkPublisher(FakeDistServer& server, std::filesystem::path scratch)
    : server_(server), scratch_(std::move(scratch)) {
    std::filesystem::create_directories(scratch_);
}

ChunkPublisher::Published ChunkPublisher::publish(const std::string& version, const std::vector<ChunkedFile>& files,
                                                  bool makeLatest) {
    struct Pending {
        chunks::Digest sha256;
        std::uint32_t size;
        std::uint64_t offset;
        std::uint32_t storedSize;
        chunks::Codec codec;
    };
    auto writer = chunks::PackWriter::create(scratch_.string());
    if (!writer) throw std::runtime_error(writer.error().message());
    chunks::ChunkEncoder encoder;
    std::vector<Pending> pending;
    std::map<chunks::Digest, bool> inThisPack;
    chunks::ManifestBuilder builder(version, "macos");
    for (const auto& f : files) {
        if (f.kind == chunks::FileKind::Directory) {
            builder.addFile(f.path, f.kind, f.mode, 0, chunks::Digest{}, {});
            continue;
        }
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(f.bytes.data()),
                                                  f.bytes.size());
        std::vector<chunks::Digest> list;
        for (const auto& ref : chunks::chunkBytes(bytes)) {
            list.push_back(ref.sha256);
            if (catalogue_.contains(ref.sha256) || inThisPack.contains(ref.sha256)) continue;
            auto stored = encoder.encode(bytes.subspan(ref.offset, ref.length));
            auto offset = (*writer)->append(stored.bytes);
            if (!offset) throw std::runtime_error(offset.error().message());
            pending.push_back({ref.sha256, ref.length, *offset, static_cast<std::uint32_t>(stored.bytes.size()),
                               stored.codec});
            inThisPack[ref.sha256] = true;
        }
        builder.addFile(f.path, f.kind, f.mode, f.bytes.size(), crypto::sha256(bytes), std::move(list));
    }
    Published out;
    if (!pending.empty()) {
        auto finished = (*writer)->finish();
        if (!finished) throw std::runtime_error(finished.error().message());
        out.packName = chunks::packFileName(finished->name);
        out.newPackBytes = finished->length;
        server_.serveFile(out.packName, readFile(finished->path));
        for (const auto& p : pending)
            catalogue_[p.sha256] = {p.size, {finished->name, finished->length, p.offset, p.storedSize, p.codec}};
    }
    for (const auto& [digest, located] : catalogue_) builder.locate(digest, located.first, located.second);
    auto manifest = builder.build();
    if (!manifest) throw std::runtime_error(manifest.error().message());
    auto bytes = chunks::serializeManifest(*manifest);
    if (!bytes) throw std::runtime_error(bytes.error().message());
    out.manifest = std::move(*manifest);
    out.manifestBytes = std::move(*bytes);
    out.manifestSha256 = crypto::toHex(crypto::sha256(out.manifestBytes));
    server_.serveFile(out.manifestSha256 + ".manifest", out.manifestBytes);
    out.latestData = nlohmann::json{{"version", version},
                                    {"platform", "macos"},
                                    {"size", out.manifestBytes.size()},
                                    {"sha256", out.manifestSha256},
                                    {"index_sha256", out.manifestSha256},
                                    {"manifest_sha256", out.manifestSha256},
                                    {"uploaded_at", "2026-01-01T00:00:00Z"}}
                         .dump();
    if (makeLatest) server_.setLatestAnswer(200, latestEnvelope(out.latestData));
    return out;
}

std::string latestEnvelope(const std::string& data) { return R"({"status":"success","data":)" + data + "}"; }

}  // namespace testing_support
