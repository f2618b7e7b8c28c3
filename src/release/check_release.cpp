#include "release/check_release.hpp"

#include "crypto/base64.hpp"
#include "crypto/ed25519.hpp"
#include "release/notes_digest.hpp"
#include "release/statement.hpp"

namespace release {

core::Result<std::int64_t> checkRelease(const protocol::LatestInfo& latest, std::span<const std::string> trustedKeys,
                                        std::int64_t installedSequence, std::string_view channel) {
    const auto bytes = crypto::decodeBase64Trimmed(latest.Statement);
    const auto signature = crypto::decodeBase64Trimmed(latest.Signature);
    if (!bytes || !signature || bytes->empty()) return core::fail(kNotSignedText);

    bool verified = false;
    for (const std::string& key : trustedKeys) {
        if (crypto::verifyEd25519(key, *bytes, *signature)) {
            verified = true;
            break;
        }
    }
    if (!verified) return core::fail(kNotSignedText);

    // Signed, but for this build? A statement lifted from another release, or
    // an answer whose digest, size or version was changed around it, is not.
    const auto statement = parseStatement(*bytes);
    if (!statement || statement->platform != latest.Platform || statement->version != latest.Version ||
        statement->sha256 != latest.SHA256 || statement->size != latest.Size ||
        statement->indexSHA256 != latest.IndexSHA256 || statement->notesSHA256 != notesDigest(latest.Notes)) {
        return core::fail(kNotSignedText);
    }
    // Rightly signed for another channel: a beta build served to live players.
    if (statement->channel != channel) return core::fail(releasedElsewhereText(statement->channel, channel));
    if (statement->sequence < installedSequence) return core::fail(kOlderReleaseText);
    return statement->sequence;
}

std::string releasedElsewhereText(std::string_view releasedOn, std::string_view followed) {
    return "this build was released on " + std::string(releasedOn) + ", not " + std::string(followed);
}

}  // namespace release
