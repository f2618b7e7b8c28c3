// Ed25519 signatures through OpenSSL: signing with a private key kept as a PEM
// file (the form scripts/release-sign.sh makes), verifying against raw keys.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace crypto {

inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// The raw 64-byte signature of `data` under the private key in `privateKeyPem`.
core::Result<std::string> signEd25519(std::string_view privateKeyPem, std::string_view data);

// The raw 32-byte public key that belongs to the private key in `privateKeyPem`.
core::Result<std::string> publicKeyOf(std::string_view privateKeyPem);

// Whether `rawSignature` is the signature of `data` under the raw 32-byte key.
// Any malformed input is simply not a valid signature.
bool verifyEd25519(std::string_view rawPublicKey, std::string_view data, std::string_view rawSignature);

}  // namespace crypto
