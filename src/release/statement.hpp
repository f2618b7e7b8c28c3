// The release statement: what the studio vouches for when it publishes a
// build. Its canonical bytes are what the release key signs; the launcher
// installs a build only when the statement it verified names exactly the
// archive it is about to fetch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/channel_name.hpp"
#include "core/error.hpp"

namespace release {

// First line of the canonical bytes; the trailing number is the format
// version, raised whenever the set or meaning of the fields changes. Format 1
// has no channel (it speaks for "live") and no notes; a statement that needs
// neither is still written in it, so launchers that know only format 1 keep
// accepting live releases.
inline constexpr std::string_view kStatementHeader = "tarvine-release-statement 1";
inline constexpr std::string_view kStatementHeaderWithChannel = "tarvine-release-statement 2";

struct Statement {
    std::string platform;
    std::string version;  // the build's version text, byte for byte
    std::string sha256;   // the archive's digest, lower-case hexadecimal
    std::int64_t size = 0;
    std::string indexSHA256;  // digest of the build's index; empty when the build has none
    // Grows with every release the studio signs (milliseconds since 1970 at
    // signing), so a launcher can refuse a replayed older release.
    std::int64_t sequence = 0;
    // The channel the studio releases the build on: a launcher following
    // another channel refuses it.
    std::string channel{core::kDefaultChannel};
    std::string notesSHA256;  // digest of the build's patch notes; empty when it has none

    bool operator==(const Statement&) const = default;
};

core::Result<std::string> canonicalBytes(const Statement& statement);

// Accepts only canonical bytes: parsing and writing again gives the same bytes.
core::Result<Statement> parseStatement(std::string_view bytes);

}  // namespace release
