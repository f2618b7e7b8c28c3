/*
 * Turns the text of a Range header and a file size into a decision, with no I/O or state. The
 * header is trimmed, its unit checked and the rest split at the first dash; each side then goes
 * through a strict decimal parser. Text that fails to parse yields the default Whole decision, so
 * only well-formed ranges can become Partial or Unsatisfiable.
 */
#include "byte_range.hpp"

#include <cctype>
#include <optional>

namespace distserver {
namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> parseDecimal(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap: after 1844674407370955161 a final 5
        // still fits, a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool startsWithUnit(std::string_view text) {
    constexpr std::string_view unit = "bytes=";
    if (text.size() < unit.size()) return false;
    for (std::size_t i = 0; i < unit.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != unit[i]) return false;
    }
    return true;
}

}  // namespace

RangeDecision decideRange(std::string_view header, std::uint64_t size) {
    using Kind = RangeDecision::Kind;
    header = trim(header);
    if (header.empty() || !startsWithUnit(header)) return {};
    std::string_view spec = trim(header.substr(6));
    if (spec.find(',') != std::string_view::npos) return {};
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view firstText = trim(spec.substr(0, dash));
    const std::string_view lastText = trim(spec.substr(dash + 1));

    if (firstText.empty()) {  // suffix range: the last n bytes
        const auto count = parseDecimal(lastText);
        if (!count) return {};
        if (*count == 0 || size == 0) return {Kind::Unsatisfiable};
        // Of 100 bytes, "-30" gives first 70 and length 30; "-500" is cut to the whole 100,
        // keeping the subtraction from wrapping.
        const std::uint64_t length = *count < size ? *count : size;
        return {Kind::Partial, size - length, length};
    }

    const auto first = parseDecimal(firstText);
    if (!first) return {};
    // An empty file gets 0 here to avoid wrapping; the check against size below then rejects every
    // first position.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!lastText.empty()) {
        const auto parsedLast = parseDecimal(lastText);
        if (!parsedLast || *parsedLast < *first) return {};
        // An end past the file is clamped: "90-200" of 100 bytes becomes 90 to 99, length 10.
        if (*parsedLast < last) last = *parsedLast;
    }
    if (*first >= size) return {Kind::Unsatisfiable};
    return {Kind::Partial, *first, last - *first + 1};
}

bool ifRangeHolds(std::string_view ifRange, std::string_view etag) {
    ifRange = trim(ifRange);
    if (ifRange.empty()) return true;
    // Weak tags never match here (strong comparison).
    return !etag.empty() && etag.front() == '"' && ifRange == etag;
}

}  // namespace distserver
