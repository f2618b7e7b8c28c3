#include "support/fake_chunk_server.hpp"

#include <httplib.h>

#include <stdexcept>

#include "chunks/chunk_codec.hpp"
#include "chunks/digest.hpp"
#include "crypto/base64.hpp"
#include "release/statement.hpp"

namespace testing_support {
namespace {

constexpr std::size_t kMaxDigests = 4'194'304;
constexpr const char* kCollection = "/api/v1/builds/uploads";

// The record layout of the chunk answer, written out here byte by byte
// rather than with the client's own code, so that the two are checked
// against each other.
void putBigEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

std::optional<std::map<std::string, std::string>> parseMetadata(const std::string& header) {
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(',', at);
        if (end == std::string::npos) end = header.size();
        const std::string pair = header.substr(at, end - at);
        const auto space = pair.find(' ');
        const std::string key = pair.substr(0, space);
        std::string value;
        if (space != std::string::npos) {
            auto decoded = crypto::decodeBase64Trimmed(pair.substr(space + 1));
            if (!decoded) return std::nullopt;
            value = *decoded;
        }
        out[key] = value;
        at = end + 1;
    }
    return out;
}

void refuse(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain");
}

}  // namespace

FakeChunkServer::FakeChunkServer(std::string adminKey)
    : adminKey_(std::move(adminKey)), server_(std::make_unique<httplib::Server>()) {
    auto keyed = [this](const httplib::Request& req, httplib::Response& res) {
        record(RecordedRequest{req.method, req.target, req.path, {req.headers.begin(), req.headers.end()}});
        if (req.get_header_value("X-Admin-Key") == adminKey_) return true;
        refuse(res, 401, "invalid admin key");
        return false;
    };
    auto chunkRoutes = [this](httplib::Response& res) {
        std::lock_guard lock(mutex_);
        if (chunkRoutes_) return true;
        refuse(res, refusal_, refusal_ == 404 ? "404 page not found" : "this request takes no body");
        return false;
    };

    server_->Post("/api/v1/chunks/query", [=, this](const httplib::Request& req, httplib::Response& res) {
        if (!chunkRoutes(res) || !keyed(req, res)) return;
        if (req.body.size() % chunks::kDigestSize != 0) return refuse(res, 400, "the body is not whole digests");
        const std::size_t count = req.body.size() / chunks::kDigestSize;
        if (count > kMaxDigests) return refuse(res, 413, "too many digests");
        std::string out;
        std::lock_guard lock(mutex_);
        digestsAsked_ += count;
        for (std::size_t i = 0; i < count; ++i) {
            chunks::Digest d{};
            std::memcpy(d.data(), req.body.data() + i * d.size(), d.size());
            const auto it = catalogue_.find(d);
            if (it == catalogue_.end()) {
                out.push_back('\0');
                continue;
            }
            const Location& l = it->second;
            out.push_back('\1');
            out.append(reinterpret_cast<const char*>(l.pack.data()), l.pack.size());
            putBigEndian(out, l.packLength, 8);
            putBigEndian(out, l.offset, 8);
            putBigEndian(out, l.storedSize, 4);
            putBigEndian(out, l.size, 4);
            out.push_back(static_cast<char>(l.codec));
        }
        res.status = 200;
        res.set_content(out, "application/octet-stream");
    });

    server_->Options(kCollection, [this](const httplib::Request& req, httplib::Response& res) {
        record(RecordedRequest{req.method, req.target, req.path, {req.headers.begin(), req.headers.end()}});
        res.status = 204;
        res.set_header("Tus-Resumable", "1.0.0");
        res.set_header("Tus-Version", "1.0.0");
        res.set_header("Tus-Extension", "creation,termination");
    });

    server_->Post(kCollection, [=, this](const httplib::Request& req, httplib::Response& res) {
        if (!keyed(req, res)) return;
        auto metadata = parseMetadata(req.get_header_value("Upload-Metadata"));
        if (!metadata) return refuse(res, 400, "Upload-Metadata is malformed");
        const bool pack = metadata->contains("kind");
        if (pack && (metadata->at("kind") != "pack" || !metadata->contains("sha256") || metadata->contains("version") ||
                     metadata->contains("platform")))
            return refuse(res, 400, "a pack names its kind and digest only");
        if (!pack && (!metadata->contains("version") || !metadata->contains("platform")))
            return refuse(res, 400, "missing metadata \"version\"");
        if (pack) {
            std::lock_guard lock(mutex_);
            if (!chunkRoutes_) return refuse(res, 400, "missing metadata \"version\"");
        }
        Upload upload;
        upload.metadata = std::move(*metadata);
        upload.length = std::stoull(req.get_header_value("Upload-Length"));
        std::lock_guard lock(mutex_);
        const std::string id = "u" + std::to_string(nextUpload_++);
        uploads_[id] = std::move(upload);
        res.status = 201;
        res.set_header("Tus-Resumable", "1.0.0");
        res.set_header("Location", std::string(kCollection) + "/" + id);
    });

    // HEAD comes here too; the library leaves out the body.
    server_->Get(std::string(kCollection) + "/(\\w+)", [=, this](const httplib::Request& req, httplib::Response& res) {
        if (!keyed(req, res)) return;
        std::lock_guard lock(mutex_);
        const auto it = uploads_.find(req.matches[1].str());
        if (it == uploads_.end()) return refuse(res, 404, "no such upload");
        res.status = 200;
        res.set_header("Tus-Resumable", "1.0.0");
        res.set_header("Upload-Offset", std::to_string(it->second.bytes.size()));
        res.set_header("Upload-Length", std::to_string(it->second.length));
        res.set_header("Cache-Control", "no-store");
    });

    server_->Patch(std::string(kCollection) + "/(\\w+)", [=, this](const httplib::Request& req, httplib::Response& res,
                                                                    const httplib::ContentReader& content) {
        if (!keyed(req, res)) return;
        const std::string id = req.matches[1].str();
        {
            std::lock_guard lock(mutex_);
            const auto it = uploads_.find(id);
            if (it == uploads_.end()) return refuse(res, 404, "no such upload");
            if (std::to_string(it->second.bytes.size()) != req.get_header_value("Upload-Offset"))
                return refuse(res, 409, "the offset differs");
            lastUpload_ = id;
            ++patchesInProgress_;
        }
        struct Ended {
            FakeChunkServer* server;
            ~Ended() {
                std::lock_guard lock(server->mutex_);
                --server->patchesInProgress_;
                server->patchEnded_.notify_all();
            }
        } ended{this};
        // Kept as it arrives, so that a cut connection leaves what came.
        content([&](const char* data, std::size_t n) {
            std::lock_guard lock(mutex_);
            Upload& upload = uploads_[id];
            n = std::min<std::size_t>(n, upload.length - upload.bytes.size());
            upload.bytes.append(data, n);
            patchBytes_ += n;
            return true;
        });
        std::lock_guard lock(mutex_);
        Upload& upload = uploads_[id];
        res.set_header("Tus-Resumable", "1.0.0");
        res.set_header("Upload-Offset", std::to_string(upload.bytes.size()));
        if (upload.bytes.size() == upload.length && !upload.done) {
            if (const auto sha = upload.metadata.find("sha256");
                sha != upload.metadata.end() && sha256Hex(upload.bytes) != sha->second) {
                uploads_.erase(id);
                return refuse(res, 460, "the upload's SHA-256 differs");
            }
            upload.done = true;
            if (upload.metadata.contains("kind")) packs_[upload.metadata["sha256"]] = upload.bytes;
            else archives_.push_back({upload.metadata, upload.bytes});
        }
        res.status = 204;
    });

    server_->Post("/api/v1/builds/publish-manifest", [=, this](const httplib::Request& req, httplib::Response& res) {
        if (!chunkRoutes(res) || !keyed(req, res)) return;
        auto manifest = chunks::parseManifest(req.body);
        if (!manifest) return refuse(res, 400, manifest.error().message());
        const std::string digest = sha256Hex(req.body);
        PublishedManifest entry{req.body, *manifest, req.get_header_value("X-Release-Statement"),
                                req.get_header_value("X-Release-Signature")};
        if (entry.statement.empty() != entry.signature.empty())
            return refuse(res, 400, "a statement and a signature come together");
        if (!entry.statement.empty()) {
            const auto text = crypto::decodeBase64Trimmed(entry.statement);
            auto statement = text ? release::parseStatement(*text) : core::Result<release::Statement>(core::fail("not base64"));
            if (!statement) return refuse(res, 400, "the statement: " + statement.error().message());
            if (statement->platform != manifest->platform || statement->version != manifest->version ||
                statement->sha256 != digest || statement->indexSHA256 != digest ||
                statement->size != static_cast<std::int64_t>(req.body.size()))
                return refuse(res, 400, "the statement does not name this build");
        }

        std::lock_guard lock(mutex_);
        for (const chunks::PackRef& p : manifest->packs) {
            const auto held = packs_.find(crypto::toHex(p.name));
            if (held == packs_.end() || held->second.size() != p.length)
                return refuse(res, 400, "pack " + crypto::toHex(p.name) + " is not held with that length");
        }
        chunks::ChunkDecoder decoder;
        for (const chunks::ChunkEntry& c : manifest->chunks) {
            const chunks::PackRef& p = manifest->packs[c.pack];
            const std::string name = crypto::toHex(p.name);
            if (packsPublished_[name]) {
                const auto known = catalogue_.find(c.sha256);
                if (known == catalogue_.end() || known->second.pack != p.name || known->second.offset != c.offset ||
                    known->second.storedSize != c.storedSize || known->second.size != c.size ||
                    known->second.codec != c.codec)
                    return refuse(res, 400, "chunk " + crypto::toHex(c.sha256) + " is not where the catalogue has it");
                continue;
            }
            const std::string& bytes = packs_[name];
            const auto stored = std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(bytes.data()) + c.offset, c.storedSize);
            if (auto decoded = decoder.decode(c.codec, stored, c.size, c.sha256); !decoded)
                return refuse(res, 400, "chunk " + crypto::toHex(c.sha256) + ": " + decoded.error().message());
        }
        for (const chunks::ChunkEntry& c : manifest->chunks) {
            const chunks::PackRef& p = manifest->packs[c.pack];
            catalogue_.try_emplace(c.sha256, Location{p.name, p.length, c.offset, c.storedSize, c.size, c.codec});
        }
        for (const chunks::PackRef& p : manifest->packs) packsPublished_[crypto::toHex(p.name)] = true;
        published_.push_back(std::move(entry));
        res.status = 200;
        res.set_content("{\"version\":\"" + manifest->version + "\",\"platform\":\"" + manifest->platform +
                            "\",\"sha256\":\"" + digest + "\",\"size\":" + std::to_string(req.body.size()) +
                            ",\"index_sha256\":\"" + digest + "\",\"manifest_sha256\":\"" + digest + "\"}",
                        "application/json");
    });

    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the fake chunk server");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeChunkServer::~FakeChunkServer() {
    server_->stop();
    thread_.join();
}

std::string FakeChunkServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeChunkServer::setChunkRoutes(bool on, int refusal) {
    std::lock_guard lock(mutex_);
    chunkRoutes_ = on;
    refusal_ = refusal;
}

void FakeChunkServer::record(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
}

std::vector<FakeChunkServer::PublishedManifest> FakeChunkServer::published() const {
    std::lock_guard lock(mutex_);
    return published_;
}

std::map<std::string, std::string> FakeChunkServer::packs() const {
    std::lock_guard lock(mutex_);
    return packs_;
}

std::vector<FakeChunkServer::UploadedArchive> FakeChunkServer::archives() const {
    std::lock_guard lock(mutex_);
    return archives_;
}

std::uint64_t FakeChunkServer::patchBytes() const {
    std::lock_guard lock(mutex_);
    return patchBytes_;
}

std::uint64_t FakeChunkServer::digestsAsked() const {
    std::lock_guard lock(mutex_);
    return digestsAsked_;
}

std::uint64_t FakeChunkServer::receivedOfLastUpload() const {
    std::lock_guard lock(mutex_);
    const auto it = uploads_.find(lastUpload_);
    return it == uploads_.end() ? 0 : it->second.bytes.size();
}

bool FakeChunkServer::waitForPatchesToEnd(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return patchEnded_.wait_for(lock, limit, [this] { return patchesInProgress_ == 0; });
}

std::vector<RecordedRequest> FakeChunkServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace testing_support
