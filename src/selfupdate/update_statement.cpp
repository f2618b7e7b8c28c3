#include "selfupdate/update_statement.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#include "crypto/hex.hpp"
#include "release/canonical_text.hpp"

namespace selfupdate {
namespace {

core::Status checkValues(const UpdateStatement& s) {
    if (s.platform.empty()) return core::fail("the update statement names no platform");
    if (!crypto::isSha256Hex(s.sha256)) return core::fail("sha256 must be 64 lower-case hexadecimal digits");
    if (s.version < 0 || s.size < 0) return core::fail("version and size must not be negative");
    return {};
}

// Refusing a leading dot rules out "." and ".." as well, and "/" is not among the allowed
// characters, so "a/b" fails at its second character.
bool isPlainFileName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '.') return false;
    for (char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

core::Status checkValues(const BundleStatement& s) {
    // The temporary UpdateStatement selects the other overload, so the four shared fields obey one
    // set of rules and are reported before a bad archive name.
    if (auto ok = checkValues(UpdateStatement{s.platform, s.version, s.sha256, s.size}); !ok) return ok;
    if (!isPlainFileName(s.archive))
        return core::fail("archive must be a plain file name of letters, digits, \".\", \"_\" and \"-\"");
    return {};
}

// Both statements name their fields in one fixed order.
core::Status checkFieldOrder(const std::vector<release::Field>& fields, std::initializer_list<const char*> order,
                             const std::string& what) {
    // Must precede the loop: equal counts are what keep fields[i] in range below.
    if (fields.size() != order.size()) return core::fail("the " + what + " has the wrong number of fields");
    std::size_t i = 0;
    for (const char* name : order) {
        // Positions are reported from 1: an update statement with "size" in third place gives
        // `update statement field 3 must be "sha256"`.
        if (fields[i].name != name)
            return core::fail(what + " field " + std::to_string(i + 1) + " must be \"" + name + "\"");
        ++i;
    }
    return {};
}

}  // namespace

core::Result<std::string> canonicalBytes(const UpdateStatement& s) {
    if (auto ok = checkValues(s); !ok) return std::unexpected(ok.error());
    // This order must stay the same as the list in parseUpdateStatement, or the parser refuses
    // what is written here.
    const std::vector<release::Field> fields = {{"platform", s.platform},
                                                {"version", release::decimal(s.version)},
                                                {"sha256", s.sha256},
                                                {"size", release::decimal(s.size)}};
    return release::encodeFields(kUpdateStatementHeader, fields);
}

core::Result<UpdateStatement> parseUpdateStatement(std::string_view bytes) {
    auto fields = release::decodeFields(bytes, kUpdateStatementHeader);
    if (!fields) return std::unexpected(fields.error());
    // Once this passes, indexes 0 to 3 below exist and hold the fields their names say.
    if (auto ok = checkFieldOrder(*fields, {"platform", "version", "sha256", "size"}, "update statement"); !ok) return std::unexpected(ok.error());
    UpdateStatement s;
    s.platform = (*fields)[0].value;
    auto version = release::parseDecimal("version", (*fields)[1].value);
    if (!version) return std::unexpected(version.error());
    s.version = *version;
    s.sha256 = (*fields)[2].value;
    auto size = release::parseDecimal("size", (*fields)[3].value);
    if (!size) return std::unexpected(size.error());
    s.size = *size;
    // The platform and digest were copied as they came, so their form is first tested here.
    if (auto ok = checkValues(s); !ok) return std::unexpected(ok.error());
    return s;
}

core::Result<std::string> canonicalBytes(const BundleStatement& s) {
    if (auto ok = checkValues(s); !ok) return std::unexpected(ok.error());
    const std::vector<release::Field> fields = {{"platform", s.platform},
                                                {"version", release::decimal(s.version)},
                                                {"archive", s.archive},
                                                {"sha256", s.sha256},
                                                {"size", release::decimal(s.size)}};
    return release::encodeFields(kBundleStatementHeader, fields);
}

core::Result<BundleStatement> parseBundleStatement(std::string_view bytes) {
    auto fields = release::decodeFields(bytes, kBundleStatementHeader);
    if (!fields) return std::unexpected(fields.error());
    // "archive" comes third here, which moves sha256 and size to indexes 3 and 4.
    if (auto ok = checkFieldOrder(*fields, {"platform", "version", "archive", "sha256", "size"}, "bundle statement"); !ok) return std::unexpected(ok.error());
    BundleStatement s;
    s.platform = (*fields)[0].value;
    auto version = release::parseDecimal("version", (*fields)[1].value);
    if (!version) return std::unexpected(version.error());
    s.version = *version;
    s.archive = (*fields)[2].value;
    s.sha256 = (*fields)[3].value;
    auto size = release::parseDecimal("size", (*fields)[4].value);
    if (!size) return std::unexpected(size.error());
    s.size = *size;
    if (auto ok = checkValues(s); !ok) return std::unexpected(ok.error());
    return s;
}

}  // namespace selfupdate
