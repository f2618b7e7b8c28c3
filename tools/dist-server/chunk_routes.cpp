// The stored files by name (archives, indexes, manifests, their patches and packs, for a
// launcher and for a static origin's first fill) and the admin routes that
// publish a build from chunks: which chunks the server lacks, and the
// manifest that names them once their packs are uploaded.
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "chunks/manifest_patch.hpp"
#include "crypto/hex.hpp"
#include "http_front.hpp"
#include "manifest_check.hpp"
#include "release/upload_check.hpp"
#include "release_target.hpp"

namespace distserver {

namespace {

constexpr const char* kOctets = "application/octet-stream";

}  // namespace

HttpFront::Result HttpFront::storedFile(Exchange& e) {
    struct Kind {
        std::string_view suffix;
        const char* type;
    };
    static constexpr Kind kinds[] = {
        {".manifest", kOctets}, {".pack", kOctets}, {".zip", "application/zip"}, {".index.json", "application/json"}};
    const std::string_view name = std::string_view(e.path()).substr(kFilesPrefix.size());
    static constexpr Kind patchKind = {chunks::kManifestPatchSuffix, kOctets};
    const Kind* kind = nullptr;
    for (const Kind& k : kinds)
        if (name.size() == 64 + k.suffix.size() && name.ends_with(k.suffix) && crypto::isSha256Hex(name.substr(0, 64)))
            kind = &k;
    if (kind == nullptr && chunks::parseManifestPatchName(name)) kind = &patchKind;
    if (kind == nullptr) return answer(e, 404, "not found");

    auto file = store_.openPublishedFile(name);
    if (!file) return answer(e, 500, file.error().message());
    if (!*file) return answer(e, 404, "not found");
    if (!options_.downloadBase.empty()) return redirect(e, std::string(name));
    struct stat info {};
    if (::fstat((*file)->get(), &info) != 0) return answer(e, 500, "cannot read " + std::string(name));
    // Named by content: the name without its suffix is the tag.
    const std::string_view tag = name.substr(0, name.size() - kind->suffix.size());
    return sendFile(e, (*file)->get(), static_cast<std::uint64_t>(info.st_size), "\"" + std::string(tag) + "\"",
                    kind->type, true);
}

// ---- which chunks the server holds ------------------------------------------

HttpFront::Result HttpFront::beginChunkQuery(Exchange& e) {
    if (!keys_.accepts(e.header("X-Admin-Key"))) return refuseEarly(e, 401, "invalid admin key");
    const std::string tooMany = "a query names at most " + std::to_string(kMaxQueryDigests) + " chunks";
    const std::string notWhole = "the body is not a whole number of 32-byte chunk digests";
    if (const auto length = e.declaredLength()) {
        if (*length > kMaxQueryBytes) return refuseEarly(e, 413, tooMany);
        if (*length % chunks::kDigestSize != 0) return refuseEarly(e, 400, notWhole);
    }
    auto scratch = store_.scratchFile();
    if (!scratch) return refuseEarly(e, 500, "cannot answer the query: " + scratch.error().message());
    e.state<Streaming>()->query = std::make_unique<QueryBody>(ChunkQuery(store_.catalogue(), std::move(*scratch)));
    return MHD_YES;
}

HttpFront::Result HttpFront::continueChunkQuery(Exchange& e, std::string_view data) {
    QueryBody& body = *e.state<Streaming>()->query;
    if (!data.empty()) {
        if (!body.rate.count(data.size())) return refuse(e, 408, "the upload is too slow");
        switch (body.query.feed(data)) {
            case ChunkQuery::Outcome::Taken:
                return MHD_YES;
            case ChunkQuery::Outcome::TooMany:
                return refuse(e, 413, "a query names at most " + std::to_string(kMaxQueryDigests) + " chunks");
            case ChunkQuery::Outcome::Failed:
                return refuse(e, 500, "cannot answer the query: the scratch file cannot be written");
        }
    }
    auto finished = body.query.finish();
    e.state<Streaming>()->query.reset();
    if (const auto* refusal = std::get_if<ChunkQuery::Refusal>(&finished)) {
        if (*refusal == ChunkQuery::Refusal::NotWholeDigests)
            return answer(e, 400, "the body is not a whole number of 32-byte chunk digests");
        return answer(e, 500, "cannot answer the query: the scratch file cannot be written");
    }
    const auto& result = std::get<ChunkQuery::Answer>(finished);
    // Sent from the scratch file, which goes with the response's own descriptor.
    return e.queue(200, fileResponse(result.file.get(), 0, result.length, kOctets));
}

// ---- publishing a manifest --------------------------------------------------

HttpFront::Result HttpFront::beginManifest(Exchange& e) {
    if (!keys_.accepts(e.header("X-Admin-Key"))) return refuseEarly(e, 401, "invalid admin key");
    if (e.declaredLength().value_or(0) > chunks::kMaxManifestSize)
        return refuseEarly(e, 413, "a manifest is at most " + std::to_string(chunks::kMaxManifestSize) + " bytes");
    const std::string_view statement = e.header("X-Release-Statement");
    const std::string_view signature = e.header("X-Release-Signature");
    if (statement.empty() != signature.empty())
        return refuseEarly(e, 400, "a statement and its signature are sent together");
    // Checked before any byte is taken in: a mistaken channel costs no transfer.
    auto given = [&](const char* name) {
        const std::string_view value = e.header(name);
        return value.empty() ? std::nullopt : std::optional<std::string_view>(value);
    };
    auto target = releaseTargetFromHeaders(channels_, given("X-Channel"), given("X-Release-Notes"));
    if (!target) return refuseEarly(e, 400, target.error().message());
    auto body = std::make_unique<ManifestBody>();
    body->statement = statement;
    body->signature = signature;
    body->target = std::move(*target);
    e.state<Streaming>()->manifest = std::move(body);
    return MHD_YES;
}

HttpFront::Result HttpFront::continueManifest(Exchange& e, std::string_view data) {
    ManifestBody& body = *e.state<Streaming>()->manifest;
    if (!data.empty()) {
        if (!body.rate.count(data.size())) return refuse(e, 408, "the upload is too slow");
        if (body.bytes.size() + data.size() > chunks::kMaxManifestSize)
            return refuse(e, 413, "a manifest is at most " + std::to_string(chunks::kMaxManifestSize) + " bytes");
        body.bytes.append(data);
        return MHD_YES;
    }
    std::shared_ptr<ManifestBody> sent = std::move(e.state<Streaming>()->manifest);
    if (sent->bytes.empty()) return answer(e, 400, "the body holds no manifest");
    // Checking the chunks of new packs reads them all: off the library's threads.
    return publishThenAnswer(e, [this, sent] { return publishSentManifest(*sent); });
}

std::pair<PlainAnswer, const char*> HttpFront::publishSentManifest(const ManifestBody& body) {
    auto text = [](int status, std::string reason) {
        return std::pair<PlainAnswer, const char*>{
            PlainAnswer{.status = status, .headers = {}, .body = std::move(reason)}, httpd::kTextType};
    };
    auto manifest = chunks::parseManifest(body.bytes);
    if (!manifest) return text(400, "the manifest is refused: " + manifest.error().message());
    if (auto problem = versionProblem(manifest->version)) return text(400, "the manifest's " + *problem);
    if (!isKnownPlatform(manifest->platform)) return text(400, std::string("the manifest's ") + kPlatformProblem);
    const std::string sha256 = crypto::toHex(crypto::sha256(body.bytes));
    if (!body.statement.empty()) {
        // The statement signs the manifest, and so every chunk it names.
        auto uploaded = release::uploadedBuild(manifest->platform, manifest->version, sha256,
                                               static_cast<std::int64_t>(body.bytes.size()), body.target.channel,
                                               body.target.notesSha256());
        uploaded.indexSHA256 = sha256;
        if (auto problem = release::uploadStatementProblem(body.statement, body.signature, uploaded))
            return text(400, *problem);
    }
    if (auto checked = checkSentManifest(*manifest, store_.catalogue(), store_.packDir()); !checked)
        return text(400, checked.error().message());

    auto build = store_.publishManifest(body.bytes, *manifest, body.statement, body.signature, body.target);
    if (!build) return text(500, "cannot publish the build: " + build.error().message());
    if (options_.accessLog) {
        std::fprintf(stderr, "published %s for %s from chunks: manifest %s\n", build->version.c_str(),
                     build->platform.c_str(), build->manifestSha256.c_str());
    }
    return {PlainAnswer{.status = 200, .headers = {}, .body = nlohmann::json{{"status", "ok"}, {"data", *build}}.dump()},
            "application/json"};
}

}  // namespace distserver
