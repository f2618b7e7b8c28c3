/*
 * Keeps the spans sorted and apart, with a gap between neighbours, which the binary search in add
 * and the single passes in prefix and missing rely on.
 */
#include "updater/byte_spans.hpp"

#include <algorithm>

namespace updater {

void ByteSpans::add(std::int64_t begin, std::int64_t end) {
    if (end <= begin) return;
    // The first span that ends at or after `begin` may touch the new one.
    auto first = std::lower_bound(spans_.begin(), spans_.end(), begin,
                                  [](const ByteSpan& s, std::int64_t at) { return s.end < at; });
    auto last = first;
    // Touching counts as overlap: with [0,4) and [6,8) held, adding [4,6) absorbs both and leaves
    // [0,8).
    while (last != spans_.end() && last->begin <= end) {
        begin = std::min(begin, last->begin);
        end = std::max(end, last->end);
        ++last;
    }
    first = spans_.erase(first, last);
    spans_.insert(first, ByteSpan{begin, end});
}

void ByteSpans::clip(std::int64_t limit) {
    while (!spans_.empty() && spans_.back().begin >= limit) spans_.pop_back();
    if (!spans_.empty() && spans_.back().end > limit) spans_.back().end = limit;
}

std::int64_t ByteSpans::total() const {
    std::int64_t sum = 0;
    for (const auto& s : spans_) sum += s.size();
    return sum;
}

std::int64_t ByteSpans::prefix() const { return !spans_.empty() && spans_.front().begin == 0 ? spans_.front().end : 0; }

std::vector<ByteSpan> ByteSpans::missing(std::int64_t size) const {
    std::vector<ByteSpan> gaps;
    std::int64_t at = 0;
    for (const auto& s : spans_) {
        if (s.begin >= size) break;
        if (s.begin > at) gaps.push_back({at, s.begin});
        // Everything before `at` is dealt with. With [0,4) and [6,8) held and size 10, the gaps
        // are [4,6) and, after the loop, [8,10).
        at = std::max(at, s.end);
    }
    if (at < size) gaps.push_back({at, size});
    return gaps;
}

}  // namespace updater
