// One published build as the data directory's manifest.json records it and
// the build API answers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace distserver {

struct Build {
    std::string version;
    std::string platform;
    std::int64_t size = 0;
    std::string sha256;
    std::string uploadedAt;
    std::string indexSha256;  // empty when the archive is not a readable zip
    // The studio's signed release statement, both base64, kept exactly as
    // uploaded; empty for a build published without one.
    std::string statement;
    std::string signature;
    // The chunk manifest's SHA-256; empty until the build is chunked, and for
    // an archive that is not a readable zip. A build published from chunks
    // has no archive: its sha256, size and index_sha256 are the manifest's.
    std::string manifestSha256;
    std::string notes;  // the build's patch notes (UTF-8); empty when it has none
    // The manifest of the build this one replaced as its platform's newest,
    // when the data directory holds a patch from it to this build's manifest
    // (chunks::manifestPatchName); empty otherwise.
    std::string manifestPatchFrom;

    bool fromChunks() const { return !manifestSha256.empty() && sha256 == manifestSha256; }
};

void to_json(nlohmann::json& j, const Build& build);
// Now, as a build's "uploaded_at" says it: "2026-01-01T12:00:00Z".
std::string utcNow();
// A record as manifest.json holds it, with every name it gives a file checked.
core::Result<Build> buildFromJson(const nlohmann::json& j);
// The latest answer of `channel` for the build it serves (with the
// channel's statement): {"status": "ok", "data": {... "channel": C}}.
std::string latestAnswer(const Build& onChannel, const std::string& channel);

inline constexpr std::string_view kPlatforms[] = {"windows", "macos", "linux", "webgl"};
bool isKnownPlatform(std::string_view platform);
// Why `version` cannot be published, or nothing when it can.
std::optional<std::string> versionProblem(std::string_view version);

}  // namespace distserver
