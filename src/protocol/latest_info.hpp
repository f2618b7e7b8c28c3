// The latest-build answer, as the distribution server writes it and the
// launcher reads it: {"status": "ok", "data": {...}} with the keys below.
#pragma once

#include <cstdint>
#include <string>

namespace protocol {

// One published build as the distribution server describes it.
struct LatestInfo {
    std::string Version;
    std::string Platform;
    std::int64_t Size = 0;
    std::string SHA256;
    std::string UploadedAt;
    std::string IndexSHA256;  // empty when the server offers no build index
    // The studio's release statement and its Ed25519 signature, both base64;
    // empty for a build published without them.
    std::string Statement;
    std::string Signature;
    // The build's chunk manifest; empty when the server offers none.
    std::string ManifestSHA256;
    // The channel the answer speaks for (empty from servers without
    // channels) and the build's patch notes ("" when it has none).
    std::string Channel;
    std::string Notes;
    // The manifest a patch to ManifestSHA256 starts from
    // (<dist>/files/<ManifestSHA256>-from-<ManifestPatchFrom>.manifest-patch);
    // empty when the server offers none.
    std::string ManifestPatchFrom;
};

// The envelope of the latest-build answer.
struct apiResponse {
    std::string Status;
    LatestInfo Data;
};

// The keys on the wire, in lower case.
namespace latest_keys {
inline constexpr const char* kStatus = "status";
inline constexpr const char* kData = "data";
inline constexpr const char* kVersion = "version";
inline constexpr const char* kPlatform = "platform";
inline constexpr const char* kSize = "size";
inline constexpr const char* kSha256 = "sha256";
inline constexpr const char* kUploadedAt = "uploaded_at";
inline constexpr const char* kIndexSha256 = "index_sha256";
inline constexpr const char* kManifestSha256 = "manifest_sha256";
inline constexpr const char* kManifestPatchFrom = "manifest_patch_from";
inline constexpr const char* kStatement = "statement";
inline constexpr const char* kSignature = "signature";
inline constexpr const char* kChannel = "channel";
inline constexpr const char* kNotes = "notes";
}  // namespace latest_keys

// The status of an answer that carries a build.
inline constexpr const char* kStatusOk = "ok";

}  // namespace protocol
