// What a distribution server can check of a statement sent with an upload:
// that it is well formed and names the build it came with. Whether the
// studio signed it is for the launcher to decide, which holds the keys; a
// server holds none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "release/statement.hpp"

namespace release {

// Why the base64 `statement` and `signature` do not go with the build
// `uploaded` (its platform, version, sha256, size, channel and notes digest,
// and its index-sha256 when that is given), or nothing when they do.
std::optional<std::string> uploadStatementProblem(std::string_view statement, std::string_view signature,
                                                  const Statement& uploaded);

// The build an upload brought, as a statement's fields to compare with: the
// channel it is published on and its notes' digest ("" when it has none).
Statement uploadedBuild(std::string platform, std::string version, std::string sha256, std::int64_t size,
                        std::string channel = std::string(core::kDefaultChannel), std::string notesSHA256 = {});

}  // namespace release
