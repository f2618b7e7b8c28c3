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
    if (!core::isChannelName(s.channel))
        return core::fail("channel must be a lower-case word of at most 32 letters, digits or '-'");
    if (!s.notesSHA256.empty() && !crypto::isSha256Hex(s.notesSHA256))
        return core::fail("notes-sha256 must be 64 lower-case hexadecimal digits");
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
    const bool formatOne = s.channel == core::kDefaultChannel && s.notesSHA256.empty();
    if (!formatOne) {
        fields.push_back({"channel", s.channel});
        if (!s.notesSHA256.empty()) fields.push_back({"notes-sha256", s.notesSHA256});
    }
    fields.push_back({"sequence", decimal(s.sequence)});
    return encodeFields(formatOne ? kStatementHeader : kStatementHeaderWithChannel, fields);
}

core::Result<Statement> parseStatement(std::string_view bytes) {
    // Format 1: platform version sha256 size [index-sha256] sequence
    // Format 2: platform version sha256 size [index-sha256] channel [notes-sha256] sequence
    bool formatTwo = false;
    auto fields = decodeFields(bytes, kStatementHeader);
    if (!fields) {
        auto second = decodeFields(bytes, kStatementHeaderWithChannel);
        if (!second) return std::unexpected(fields.error());
        fields = std::move(second);
        formatTwo = true;
    }
    const auto& f = *fields;
    std::vector<std::string_view> order = {"platform", "version", "sha256", "size"};
    std::size_t at = 4;
    const auto named = [&](std::string_view name) { return at < f.size() && f[at].name == name; };
    const bool hasIndex = named("index-sha256");
    if (hasIndex) order.push_back("index-sha256"), ++at;
    bool hasNotes = false;
    if (formatTwo) {
        order.push_back("channel"), ++at;
        hasNotes = named("notes-sha256");
        if (hasNotes) order.push_back("notes-sha256"), ++at;
    }
    order.push_back("sequence");
    if (f.size() != order.size()) return core::fail("the statement has the wrong number of fields");
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i].name != order[i])
            return core::fail("statement field " + std::to_string(i + 1) + " must be \"" + std::string(order[i]) + "\"");
    }
    Statement s;
    s.platform = f[0].value;
    s.version = f[1].value;
    s.sha256 = f[2].value;
    auto size = parseDecimal("size", f[3].value);
    if (!size) return std::unexpected(size.error());
    s.size = *size;
    std::size_t next = 4;
    if (hasIndex) s.indexSHA256 = f[next++].value;
    if (formatTwo) {
        s.channel = f[next++].value;
        if (hasNotes) s.notesSHA256 = f[next++].value;
    }
    auto sequence = parseDecimal("sequence", f.back().value);
    if (!sequence) return std::unexpected(sequence.error());
    s.sequence = *sequence;
    if (auto ok = checkValues(s); !ok) return std::unexpected(ok.error());
    // One content, one byte string: a format 2 statement that format 1 could
    // have said is not canonical.
    if (formatTwo && s.channel == core::kDefaultChannel && s.notesSHA256.empty())
        return core::fail("a live release without notes is written in statement format 1");
    return s;
}

}  // namespace release
