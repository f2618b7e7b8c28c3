#include "build_record.hpp"

#include <algorithm>
#include <ctime>

#include "crypto/hex.hpp"
#include "protocol/latest_info.hpp"

namespace distserver {

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

core::Result<Build> buildFromJson(const nlohmann::json& j) {
    if (!j.is_object()) return core::fail("a build entry is not an object");
    Build b;
    try {
        b.version = j.at("version").get<std::string>();
        b.platform = j.at("platform").get<std::string>();
        b.size = j.at("size").get<std::int64_t>();
        b.sha256 = j.at("sha256").get<std::string>();
        b.uploadedAt = j.at("uploaded_at").get<std::string>();
        // Written by servers that index builds; checked against the file at load.
        if (auto it = j.find("index_sha256"); it != j.end() && it->is_string()) b.indexSha256 = it->get<std::string>();
        if (auto it = j.find("manifest_sha256"); it != j.end() && it->is_string())
            b.manifestSha256 = it->get<std::string>();
        if (auto it = j.find(protocol::latest_keys::kManifestPatchFrom); it != j.end() && it->is_string())
            b.manifestPatchFrom = it->get<std::string>();
        b.statement = j.value("statement", std::string());
        b.signature = j.value("signature", std::string());
        b.notes = j.value("notes", std::string());
    } catch (const nlohmann::json::exception& e) {
        return core::fail(std::string("a build entry is malformed: ") + e.what());
    }
    // The digest names the archive file, so it must never carry a path.
    if (!crypto::isSha256Hex(b.sha256)) return core::fail("build " + b.version + " has an invalid sha256");
    if (!isKnownPlatform(b.platform)) return core::fail("build " + b.version + " has an unknown platform");
    if (b.size < 0) return core::fail("build " + b.version + " has a negative size");
    // These name files too: computed afresh instead.
    if (!crypto::isSha256Hex(b.indexSha256)) b.indexSha256.clear();
    if (!crypto::isSha256Hex(b.manifestSha256)) b.manifestSha256.clear();
    if (!crypto::isSha256Hex(b.manifestPatchFrom) || b.manifestSha256.empty()) b.manifestPatchFrom.clear();
    return b;
}

void to_json(nlohmann::json& j, const Build& b) {
    // The latest-build answer carries this record as it is.
    namespace k = protocol::latest_keys;
    j = nlohmann::json{{k::kVersion, b.version},
                       {k::kPlatform, b.platform},
                       {k::kSize, b.size},
                       {k::kSha256, b.sha256},
                       {k::kUploadedAt, b.uploadedAt}};
    if (!b.indexSha256.empty()) j[k::kIndexSha256] = b.indexSha256;
    if (!b.manifestSha256.empty()) j[k::kManifestSha256] = b.manifestSha256;
    if (!b.manifestPatchFrom.empty()) j[k::kManifestPatchFrom] = b.manifestPatchFrom;
    // An unsigned build's answer stays as it always was.
    if (!b.statement.empty()) {
        j[k::kStatement] = b.statement;
        j[k::kSignature] = b.signature;
    }
    if (!b.notes.empty()) j[k::kNotes] = b.notes;
}

std::string latestAnswer(const Build& onChannel, const std::string& channel) {
    namespace k = protocol::latest_keys;
    nlohmann::json data = onChannel;
    data[k::kChannel] = channel;
    return nlohmann::json{{k::kStatus, protocol::kStatusOk}, {k::kData, std::move(data)}}.dump();
}

bool isKnownPlatform(std::string_view platform) {
    return std::find(std::begin(kPlatforms), std::end(kPlatforms), platform) != std::end(kPlatforms);
}

std::optional<std::string> versionProblem(std::string_view version) {
    if (version.empty()) return "version is empty";
    if (version.size() > 128) return "version is longer than 128 characters";
    // Dot segments are removed from addresses before they are sent.
    if (version == "." || version == "..") return "version must not be \".\" or \"..\"";
    for (char c : version) {
        if (c == '/' || c == '\\') return "version must not contain \"/\" or \"\\\"";
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            return "version must consist of printable ASCII characters";
        // The launcher puts the version into the download address unescaped;
        // with any of these the build could be published but never downloaded.
        if (c == ' ' || c == '?' || c == '#' || c == '%')
            return "version must not contain spaces or the characters \"?\", \"#\" and \"%\"";
    }
    return std::nullopt;
}

}  // namespace distserver
