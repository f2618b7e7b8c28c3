#include "crypto/ed25519.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace crypto {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

core::Result<PKey> privateKey(std::string_view pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) return core::fail("cannot read the signing key");
    PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!key) return core::fail("the signing key is not a PEM private key");
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return core::fail("the signing key is not an Ed25519 key");
    return key;
}

}  // namespace

core::Result<std::string> signEd25519(std::string_view privateKeyPem, std::string_view data) {
    auto key = privateKey(privateKeyPem);
    if (!key) return std::unexpected(key.error());
    MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1)
        return core::fail("cannot set up Ed25519 signing");
    std::string signature(kEd25519SignatureBytes, '\0');
    std::size_t length = signature.size();
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes(data), data.size()) != 1 ||
        length != kEd25519SignatureBytes) {
        return core::fail("Ed25519 signing failed");
    }
    return signature;
}

core::Result<std::string> publicKeyOf(std::string_view privateKeyPem) {
    auto key = privateKey(privateKeyPem);
    if (!key) return std::unexpected(key.error());
    std::string raw(kEd25519PublicKeyBytes, '\0');
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
        length != kEd25519PublicKeyBytes) {
        return core::fail("cannot read the public half of the signing key");
    }
    return raw;
}

bool verifyEd25519(std::string_view rawPublicKey, std::string_view data, std::string_view rawSignature) {
    if (rawPublicKey.size() != kEd25519PublicKeyBytes || rawSignature.size() != kEd25519SignatureBytes) return false;
    PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(rawPublicKey), rawPublicKey.size()),
             &EVP_PKEY_free);
    if (!key) return false;
    MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), bytes(rawSignature), rawSignature.size(), bytes(data), data.size()) == 1;
}

}  // namespace crypto
