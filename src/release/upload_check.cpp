#include "release/upload_check.hpp"

#include <utility>

#include "crypto/base64.hpp"
#include "crypto/ed25519.hpp"

namespace release {

std::optional<std::string> uploadStatementProblem(std::string_view statement, std::string_view signature,
                                                  const Statement& uploaded) {
    const auto bytes = crypto::decodeBase64Trimmed(statement);
    if (!bytes) return "the statement is not base64";
    const auto rawSignature = crypto::decodeBase64Trimmed(signature);
    if (!rawSignature || rawSignature->size() != crypto::kEd25519SignatureBytes)
        return "the signature is not the base64 text of a 64-byte Ed25519 signature";
    auto parsed = parseStatement(*bytes);
    if (!parsed) return "the statement is malformed: " + parsed.error().message();
    auto mismatch = [](const char* what, const std::string& stated, const std::string& actual) {
        return std::string("the statement names ") + what + " " + stated + ", the upload has " + actual;
    };
    if (parsed->platform != uploaded.platform) return mismatch("platform", parsed->platform, uploaded.platform);
    if (parsed->version != uploaded.version) return mismatch("version", parsed->version, uploaded.version);
    if (parsed->size != uploaded.size)
        return mismatch("size", std::to_string(parsed->size), std::to_string(uploaded.size));
    if (parsed->sha256 != uploaded.sha256) return mismatch("sha256", parsed->sha256, uploaded.sha256);
    if (!uploaded.indexSHA256.empty() && parsed->indexSHA256 != uploaded.indexSHA256)
        return mismatch("index-sha256", parsed->indexSHA256.empty() ? "(none)" : parsed->indexSHA256,
                        uploaded.indexSHA256);
    // A statement for another channel would let a test build pass for a live one.
    if (parsed->channel != uploaded.channel) return mismatch("channel", parsed->channel, uploaded.channel);
    auto orNone = [](const std::string& digest) { return digest.empty() ? std::string("none") : digest; };
    if (parsed->notesSHA256 != uploaded.notesSHA256)
        return std::string("the statement names notes-sha256 ") + orNone(parsed->notesSHA256) +
               ", the notes sent have " + orNone(uploaded.notesSHA256);
    return std::nullopt;
}

Statement uploadedBuild(std::string platform, std::string version, std::string sha256, std::int64_t size,
                        std::string channel, std::string notesSHA256) {
    Statement s;
    s.platform = std::move(platform);
    s.version = std::move(version);
    s.sha256 = std::move(sha256);
    s.size = size;
    s.channel = std::move(channel);
    s.notesSHA256 = std::move(notesSHA256);
    return s;
}

}  // namespace release
