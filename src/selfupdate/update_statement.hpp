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

// A signed macOS bundle is replaced as a whole: its statement, signed by the
// same update key, names an archive of the bundle beside it. The header
// differs from the executable's, so neither statement passes for the other.
inline constexpr const char* kBundleStatementName = "Tarvine-Launcher-macos-bundle.statement";
inline constexpr const char* kBundleStatementSignatureName = "Tarvine-Launcher-macos-bundle.statement.sig";
inline constexpr std::string_view kBundleStatementHeader = "tarvine-launcher-bundle 1";

struct BundleStatement {
    std::string platform;
    std::int64_t version = 0;
    std::string archive;  // the archive's file name, beside the statement
    std::string sha256;   // the archive's digest, lower-case hexadecimal
    std::int64_t size = 0;

    bool operator==(const BundleStatement&) const = default;
};

core::Result<std::string> canonicalBytes(const BundleStatement& statement);
// Accepts only canonical bytes, and an archive name that is a plain file
// name (letters, digits, ".", "_", "-"; not starting with "."), so the
// statement cannot send the download anywhere but beside itself.
core::Result<BundleStatement> parseBundleStatement(std::string_view bytes);

}  // namespace selfupdate
