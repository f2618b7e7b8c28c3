#include "resumable_uploads.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include "tus_headers.hpp"

#include "crypto/hex.hpp"
#include "release/upload_check.hpp"

namespace distserver {
namespace {

// The protocol header goes in first and callers append theirs after it, so every answer built in
// this namespace, refusals included, carries Tus-Resumable.
PlainAnswer reply(int status, std::string body = {}) {
    PlainAnswer a;
    a.status = status;
    a.headers = {{"Tus-Resumable", kTusVersion}};
    a.body = std::move(body);
    return a;
}

std::string newId() {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    return crypto::toHex(bytes);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Either letter case: the digest is stored in lower case.
bool isHexDigest(std::string_view text) { return crypto::isSha256Hex(lower(std::string(text))); }

// Every request but OPTIONS names the protocol version it speaks.
std::optional<PlainAnswer> versionProblem(const HeaderLookup& header) {
    if (speaksTusVersion(header("Tus-Resumable"))) return std::nullopt;
    // The refusal also names the version spoken here, so a client can tell what to switch to.
    PlainAnswer a = reply(412, "Tus-Resumable 1.0.0 is required");
    a.headers.emplace_back("Tus-Version", kTusVersion);
    return a;
}

}  // namespace

// Defined here because the header only declares PieceDigest, and the unique_ptr to it needs the
// complete type to destroy or replace it.
ResumableUploads::Patch::Patch() = default;
ResumableUploads::Patch::~Patch() = default;
ResumableUploads::Patch::Patch(Patch&&) noexcept = default;
ResumableUploads::Patch& ResumableUploads::Patch::operator=(Patch&&) noexcept = default;

PlainAnswer ResumableUploads::options() const {
    PlainAnswer a = reply(204);
    a.headers.emplace_back("Tus-Version", kTusVersion);
    // Keep this list in step with the code: create() is creation, terminate() is termination, and
    // the checksum handling in begin() and end() is checksum.
    a.headers.emplace_back("Tus-Extension", "creation,termination,checksum");
    a.headers.emplace_back("Tus-Max-Size", std::to_string(maxBytes_));
    a.headers.emplace_back("Tus-Checksum-Algorithm", "sha256");
    return a;
}

PlainAnswer ResumableUploads::create(const HeaderLookup& header, const std::string& collectionPath) {
    if (auto problem = versionProblem(header)) return *problem;
    const auto length = byteCount(header("Upload-Length"));
    if (!length) return reply(400, "Upload-Length must be a whole number of bytes");
    if (static_cast<std::uint64_t>(*length) > maxBytes_)
        return reply(413, "upload exceeds the limit of " + std::to_string(maxBytes_) + " bytes");
    const auto metadata = decodeMetadata(header("Upload-Metadata").value_or(""));
    if (!metadata) return reply(400, "Upload-Metadata is malformed");
    std::optional<std::string> sha256;
    if (auto it = metadata->find("sha256"); it != metadata->end()) {
        if (!isHexDigest(it->second)) return reply(400, "metadata \"sha256\" must be 64 hexadecimal digits");
        sha256 = lower(it->second);
    }
    auto kind = ResumableUpload::Kind::Build;
    if (auto it = metadata->find("kind"); it != metadata->end()) {
        if (it->second == "pack") kind = ResumableUpload::Kind::Pack;
        else if (it->second != "build") return reply(400, "metadata \"kind\" must be \"build\" or \"pack\"");
    }
    auto upload = std::make_shared<ResumableUpload>();
    upload->kind = kind;
    upload->length = *length;
    if (kind == ResumableUpload::Kind::Pack) {
        // Its name is its digest, so the digest must be known before its bytes are.
        if (!sha256) return reply(400, "a pack's metadata names its \"sha256\"");
    } else {
        const auto version = metadata->find("version");
        const auto platform = metadata->find("platform");
        if (version == metadata->end()) return reply(400, "missing metadata \"version\"");
        if (platform == metadata->end()) return reply(400, "missing metadata \"platform\"");
        // Checked now, so a mistake costs no transfer.
        if (auto problem = distserver::versionProblem(version->second)) return reply(400, *problem);
        if (!isKnownPlatform(platform->second))
            return reply(400, "platform must be one of windows, macos, linux, webgl");
        const auto statement = metadata->find("statement");
        const auto signature = metadata->find("signature");
        if ((statement == metadata->end()) != (signature == metadata->end()))
            return reply(400, "a statement and its signature are sent together");
        const bool signedRelease = statement != metadata->end();
        auto given = [&](const char* key) {
            const auto it = metadata->find(key);
            return it == metadata->end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        auto target = releaseTargetOf(channels_, given("channel"), given("notes"));
        if (!target) return reply(400, target.error().message());
        // With the digest named up front, a statement made for another build
        // costs no transfer; the bytes that arrive are checked again at the end.
        if (signedRelease && sha256) {
            const auto uploaded = release::uploadedBuild(platform->second, version->second, *sha256, *length,
                                                         target->channel, target->notesSha256());
            if (auto problem = release::uploadStatementProblem(statement->second, signature->second, uploaded))
                return reply(400, *problem);
        }
        upload->version = version->second;
        upload->platform = platform->second;
        upload->target = std::move(*target);
        if (signedRelease) {
            upload->statement = statement->second;
            upload->signature = signature->second;
        }
    }
    upload->sha256 = std::move(sha256);

    auto staged = store_.stage();
    if (!staged) return reply(500, "cannot store the upload: " + staged.error().message());
    upload->staged = std::move(*staged);

    const std::string id = newId();
    {
        std::lock_guard lock(mutex_);
        uploads_[id] = upload;
    }
    PlainAnswer a = reply(201);
    a.headers.emplace_back("Location", collectionPath + "/" + id);
    return a;
}

std::shared_ptr<ResumableUpload> ResumableUploads::find(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(id);
    return it == uploads_.end() ? nullptr : it->second;
}

void ResumableUploads::forget(const std::string& id) {
    std::lock_guard lock(mutex_);
    uploads_.erase(id);
}

// Finds the entry by address, because a Patch or Completion carries the upload but not its id.
// Callers release the upload's lock first and still hold a reference, so the object outlives its
// entry.
void ResumableUploads::forgetUpload(const ResumableUpload& upload) {
    std::lock_guard lock(mutex_);
    for (auto it = uploads_.begin(); it != uploads_.end(); ++it) {
        if (it->second.get() == &upload) {
            uploads_.erase(it);
            return;
        }
    }
}

PlainAnswer ResumableUploads::head(const std::string& id, const HeaderLookup& header) {
    if (auto problem = versionProblem(header)) return *problem;
    auto upload = find(id);
    if (!upload) return reply(404);
    // write() takes this lock per chunk, so a HEAD gets its turn between chunks of a running
    // PATCH. While a piece awaits its checksum, the offset reported is where that piece began. A
    // published upload stays in the map and reports its full length, which tells a client whose
    // last answer got lost that it is done.
    std::lock_guard lock(upload->mutex);
    PlainAnswer a = reply(200);
    a.headers.emplace_back("Upload-Offset", std::to_string(upload->offset()));
    a.headers.emplace_back("Upload-Length", std::to_string(upload->length));
    a.headers.emplace_back("Cache-Control", "no-store");
    return a;
}

PlainAnswer ResumableUploads::terminate(const std::string& id, const HeaderLookup& header) {
    if (auto problem = versionProblem(header)) return *problem;
    auto upload = find(id);
    if (!upload) return reply(404);
    {
        std::lock_guard lock(upload->mutex);
        // Busy also covers a build being published, whose staged file is still being read.
        if (upload->busy) return reply(409, "the upload is receiving data");
    }
    // The staged file goes with the last reference.
    forget(id);
    return reply(204);
}

std::variant<ResumableUploads::Patch, PlainAnswer> ResumableUploads::begin(const std::string& id,
                                                                            const HeaderLookup& header) {
    if (auto problem = versionProblem(header)) return *problem;
    if (header("Content-Type") != std::optional<std::string>("application/offset+octet-stream"))
        return reply(415, "Content-Type must be application/offset+octet-stream");
    const auto offset = byteCount(header("Upload-Offset"));
    if (!offset) return reply(400, "Upload-Offset must be a whole number of bytes");

    Patch patch;
    if (auto checksum = header("Upload-Checksum")) {
        auto raw = uploadChecksum(*checksum);
        if (!raw) return reply(400, raw.error().message());
        patch.checksum_ = std::move(*raw);
    }

    auto upload = find(id);
    if (!upload) return reply(404);
    std::lock_guard lock(upload->mutex);
    const std::int64_t current = upload->offset();
    // A body that announces more than the upload has room for is refused before its first byte.
    if (const auto announced = byteCount(header("Content-Length")); announced && endsPast(*offset, *announced, upload->length))
        return reply(400, "the body goes past Upload-Length");
    if (*offset != current) {
        PlainAnswer a = reply(409, "the upload is at byte " + std::to_string(current));
        a.headers.emplace_back("Upload-Offset", std::to_string(current));
        return a;
    }
    if (upload->busy) return reply(409, "the upload is receiving data");
    upload->busy = true;
    if (patch.checksum_) {
        // Written as it arrives, taken only once its checksum matches.
        upload->pieceStart = current;
        upload->staged->mark();
        patch.digest_.emplace();
    }
    patch.upload_ = std::move(upload);
    return patch;
}

bool ResumableUploads::Patch::write(const char* data, std::size_t size) {
    if (failure_) return false;
    ResumableUpload& upload = *upload_;
    std::lock_guard lock(upload.mutex);
    if (upload.published || upload.stored || upload.staged->size() + static_cast<std::int64_t>(size) > upload.length) {
        failure_ = reply(400, "the body goes past Upload-Length");
        return false;
    }
    if (digest_) digest_->update(std::span<const char>(data, size));
    if (auto st = upload.staged->write({data, size}); !st) {
        failure_ = reply(500, "cannot store the upload: " + st.error().message());
        return false;
    }
    return true;
}

std::variant<PlainAnswer, ResumableUploads::Completion> ResumableUploads::end(Patch& patch, bool complete) {
    ResumableUpload& upload = *patch.upload_;
    std::unique_lock lock(upload.mutex);
    if (patch.checksum_) {
        // A piece with a checksum is taken whole or not at all: the bytes of
        // a cut or refused one cannot be checked, and go.
        upload.pieceStart.reset();
        std::optional<PlainAnswer> refusal = patch.failure_;
        if (!refusal && !complete) refusal = reply(400, "the body ended early");
        if (!refusal) {
            const auto digest = patch.digest_->finish();
            const std::string_view bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
            if (bytes != *patch.checksum_) refusal = reply(460, "checksum mismatch");
        }
        if (refusal) {
            upload.busy = false;
            if (auto st = upload.staged->rollBack(); !st) {
                // The file no longer matches what was taken: nothing of it can be resumed.
                lock.unlock();
                forgetUpload(upload);
                return reply(500, "cannot store the upload: " + st.error().message());
            }
            return *refusal;
        }
    } else if (patch.failure_) {
        upload.busy = false;
        return *patch.failure_;
    }
    if (!upload.published && !upload.stored && upload.staged->size() == upload.length) {
        const std::string digest = upload.staged->digestSoFar();
        if (upload.sha256 && digest != *upload.sha256) {
            upload.busy = false;
            lock.unlock();
            // The bytes are not the file the metadata named: nothing of it is worth keeping.
            forgetUpload(upload);
            return reply(460, "the upload's SHA-256 is " + digest + ", not " + *upload.sha256);
        }
        if (!upload.statement.empty()) {
            const auto uploaded = release::uploadedBuild(upload.platform, upload.version, digest, upload.length,
                                                         upload.target.channel, upload.target.notesSha256());
            if (auto problem = release::uploadStatementProblem(upload.statement, upload.signature, uploaded)) {
                upload.busy = false;
                lock.unlock();
                forgetUpload(upload);
                return reply(400, *problem);
            }
        }
        return Completion{patch.upload_};
    }
    upload.busy = false;
    PlainAnswer a = reply(204);
    a.headers.emplace_back("Upload-Offset", std::to_string(upload.offset()));
    return a;
}

PlainAnswer ResumableUploads::publish(const Completion& completion) {
    ResumableUpload& upload = *completion.upload;
    if (upload.kind == ResumableUpload::Kind::Pack) {
        // Without the upload's lock, as a build: it stays claimed meanwhile.
        auto stored = store_.storePack(*upload.staged, *upload.sha256);
        std::lock_guard lock(upload.mutex);
        upload.busy = false;
        if (!stored) return reply(500, "cannot store the pack: " + stored.error().message());
        upload.stored = true;
        PlainAnswer a = reply(204);
        a.headers.emplace_back("Upload-Offset", std::to_string(upload.length));
        return a;
    }
    // Without the upload's lock: a HEAD meanwhile is answered at once. The
    // upload stays claimed, so nothing else writes to it or ends it.
    auto build = [&]() -> core::Result<Build> {
        try {
            return store_.publish(*upload.staged, upload.version, upload.platform, upload.statement, upload.signature,
                                  upload.target);
        } catch (const std::exception& error) {
            return core::fail(error.what());
        }
    }();
    std::lock_guard lock(upload.mutex);
    upload.busy = false;
    if (!build) return reply(500, "cannot publish the build: " + build.error().message());
    upload.published = *build;
    if (onPublished) onPublished(*build);
    PlainAnswer a = reply(204);
    a.headers.emplace_back("Upload-Offset", std::to_string(upload.length));
    return a;
}

}  // namespace distserver
