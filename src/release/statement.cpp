#include "release/statement.hpp"

#include <vector>

#include "crypto/hex.hpp"
#include "release/canonical_text.hpp"

namespace release {
namespace {

core::Status checkValues(const Statement& s) {
    if (s.platform.empty()) return core::fail("the statement names no platform");
    if (s.version.empty()) return core::fail("the statement names no version");
    if (!crypto::isSha256Hex(s.sha256)) return core::fail("sha256 must be 64 lower-case hexadecimal digits");
    if (!s.indexSHA256.empty() && !crypto::isSha256Hex(s.indexSHA256))
        return core::fail("index-sha256 must be 64 lower-case hexadecimal digits");
    if (s.size < 0) return core::fail("size must not be negative");
    if (s.sequence < 0) return core::fail("sequence must not be negative");
    return {};
}

}  // namespace

core::Result<std::string> canonicalBytes(const Statement& s) {
    if (auto ok = checkValues(s); !ok) return std::unexpected(ok.error());
    std::vector<Field> fields = {{"platform", s.platform}, {"version", s.version}, {"sha256", s.sha256},
                                 {"size", decimal(s.size)}};
    if (!s.indexSHA256.empty()) fields.push_back({"index-sha256", s.indexSHA256});
    fields.push_back({"sequence", decimal(s.sequence)});
    return encodeFields(kStatementHeader, fields);
}

core::Result<Statement> parseStatement(std::string_view bytes) {
    auto fields = decodeFields(bytes, kStatementHeader);
    if (!fields) return std::unexpected(fields.error());
    const bool hasIndex = fields->size() == 6;
    if (fields->size() != 5 && !hasIndex) return core::fail("the statement has the wrong number of fields");
    const char* order[] = {"platform", "version", "sha256", "size", hasIndex ? "index-sha256" : "sequence", "sequence"};
    for (std::size_t i = 0; i < fields->size(); ++i) {
        if ((*fields)[i].name != order[i])
            return core::fail("statement field " + std::to_string(i + 1) + " must be \"" + order[i] + "\"");
    }
    const auto& f = *fields;
    Statement s;
    s.platform = f[0].value;
    s.version = f[1].value;
    s.sha256 = f[2].value;
    auto size = parseDecimal("size", f[3].value);
    if (!size) return std::unexpected(size.error());
    s.size = *size;
    if (hasIndex) s.indexSHA256 = f[4].value;
    auto sequence = parseDecimal("sequence", f.back().value);
    if (!sequence) return std::unexpected(sequence.error());
    s.sequence = *sequence;
    if (auto ok = checkValues(s); !ok) return std::unexpected(ok.error());
    return s;
}

}  // namespace release
