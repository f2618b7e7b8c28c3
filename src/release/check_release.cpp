#include "release/check_release.hpp"

#include "crypto/base64.hpp"
#include "crypto/ed25519.hpp"
#include "release/statement.hpp"

namespace release {

core::Result<std::int64_t> checkRelease(const protocol::LatestInfo& latest, std::span<const std::string> trustedKeys,
                                        std::int64_t installedSequence) {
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
        statement->indexSHA256 != latest.IndexSHA256) {
        return core::fail(kNotSignedText);
    }
    if (statement->sequence < installedSequence) return core::fail(kOlderReleaseText);
    return statement->sequence;
}

}  // namespace release
