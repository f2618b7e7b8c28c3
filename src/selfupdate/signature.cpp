#include "selfupdate/signature.hpp"

#include "crypto/base64.hpp"
#include "crypto/ed25519.hpp"

namespace selfupdate {

core::Result<std::string> decodePublicKey(std::string_view publicKeyBase64) {
    if (publicKeyBase64.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return core::fail("launcher updates are disabled: this build carries no update signing key");
    auto key = crypto::decodeBase64Trimmed(publicKeyBase64);
    if (!key || key->size() != crypto::kEd25519PublicKeyBytes)
        return core::fail("the update signing key built into this launcher is not a base64 Ed25519 public key");
    return *key;
}

core::Status verifySignature(std::string_view publicKeyBase64, std::string_view data, std::string_view signatureBase64) {
    auto key = decodePublicKey(publicKeyBase64);
    if (!key) return core::fail(key.error());
    auto signature = crypto::decodeBase64Trimmed(signatureBase64);
    if (!signature || signature->size() != crypto::kEd25519SignatureBytes)
        return core::fail("malformed launcher update signature: expected the base64 text of a 64-byte Ed25519 signature");
    if (!crypto::verifyEd25519(*key, data, *signature))
        return core::fail("launcher update signature does not match: the download is not signed by the update key");
    return {};
}

}  // namespace selfupdate
