// Launcher updates are installed only when signed by the studio's Ed25519 key.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace selfupdate {

// The raw 32-byte Ed25519 public key from its base64 text, or why it cannot be used.
core::Result<std::string> decodePublicKey(std::string_view publicKeyBase64);

// Checks that `signatureBase64` is the Ed25519 signature of `data` under the
// raw 32-byte public key `publicKeyBase64`. Both texts are base64.
core::Status verifySignature(std::string_view publicKeyBase64, std::string_view data, std::string_view signatureBase64);

}  // namespace selfupdate
