#include "selfupdate/signature.hpp"

#include <openssl/evp.h>

#include <memory>

namespace selfupdate {
namespace {

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string_view trimmed(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
    text = trimmed(text);
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                ++padding;
                v[k] = 0;
                continue;
            }
            if (padding > 0) return std::nullopt;  // data after padding
            v[k] = base64Value(c);
            if (v[k] < 0) return std::nullopt;
        }
        const unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out.push_back(static_cast<char>((bits >> 16) & 0xFF));
        if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
    }
    return out;
}

core::Result<std::string> decodePublicKey(std::string_view publicKeyBase64) {
    if (trimmed(publicKeyBase64).empty())
        return core::fail("launcher updates are disabled: this build carries no update signing key");
    auto key = decodeBase64(publicKeyBase64);
    if (!key || key->size() != kPublicKeyBytes)
        return core::fail("the update signing key built into this launcher is not a base64 Ed25519 public key");
    return *key;
}

core::Status verifySignature(std::string_view publicKeyBase64, std::string_view data, std::string_view signatureBase64) {
    auto key = decodePublicKey(publicKeyBase64);
    if (!key) return core::fail(key.error());
    auto signature = decodeBase64(signatureBase64);
    if (!signature || signature->size() != kSignatureBytes)
        return core::fail("malformed launcher update signature: expected the base64 text of a 64-byte Ed25519 signature");

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                                    key->size()),
        &EVP_PKEY_free);
    if (!pkey) return core::fail("the update signing key built into this launcher is not a base64 Ed25519 public key");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return core::fail("cannot set up the launcher update signature check");
    const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                                    reinterpret_cast<const unsigned char*>(data.data()), data.size());
    if (ok != 1)
        return core::fail("launcher update signature does not match: the download is not signed by the update key");
    return {};
}

}  // namespace selfupdate
