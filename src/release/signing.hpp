// Signing a release statement with the studio's release key, as the
// publishing command does before it uploads.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "release/statement.hpp"

namespace release {

// What travels with a build: the canonical statement and its signature, both base64.
struct SignedStatement {
    std::string statement;
    std::string signature;
};

core::Result<SignedStatement> signStatement(const Statement& statement, std::string_view privateKeyPem);

// A private key file's text; bounded, since a key is a few hundred bytes.
core::Result<std::string> readKeyFile(const std::string& path);

// Milliseconds since 1970 now: the sequence of a statement signed now.
std::int64_t sequenceNow();

}  // namespace release
