// The signed statement published beside a new launcher executable. Signing
// the executable's bytes alone would let a compromised update host serve any
// older signed launcher; the statement binds the bytes to a version, which
// the launcher compares with its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace selfupdate {

// Names beside Tarvine-Launcher-macos-update on the launcher update server.
inline constexpr const char* kStatementName = "Tarvine-Launcher-macos-update.statement";
inline constexpr const char* kStatementSignatureName = "Tarvine-Launcher-macos-update.statement.sig";

// First line of the canonical bytes, with the format version.
inline constexpr std::string_view kUpdateStatementHeader = "tarvine-launcher-update 1";

struct UpdateStatement {
    std::string platform;
    std::int64_t version = 0;  // the launcher version the executable was built as
    std::string sha256;        // the executable's digest, lower-case hexadecimal
    std::int64_t size = 0;

    bool operator==(const UpdateStatement&) const = default;
};

core::Result<std::string> canonicalBytes(const UpdateStatement& statement);
// Accepts only canonical bytes.
core::Result<UpdateStatement> parseUpdateStatement(std::string_view bytes);

}  // namespace selfupdate
