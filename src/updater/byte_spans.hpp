// Which bytes of a file are held: a sorted set of disjoint half-open spans.
#pragma once

#include <cstdint>
#include <vector>

namespace updater {

struct ByteSpan {
    std::int64_t begin = 0;  // inclusive
    std::int64_t end = 0;    // exclusive
    std::int64_t size() const { return end - begin; }
    bool operator==(const ByteSpan&) const = default;
};

class ByteSpans {
public:
    // Adds [begin, end), joining it with the spans it touches.
    void add(std::int64_t begin, std::int64_t end);
    // Keeps only what lies before `limit`.
    void clip(std::int64_t limit);

    std::int64_t total() const;
    // Where the run of held bytes that starts at byte 0 ends (0 when byte 0 is missing).
    std::int64_t prefix() const;
    // The spans of [0, size) that are not held.
    std::vector<ByteSpan> missing(std::int64_t size) const;

    const std::vector<ByteSpan>& spans() const { return spans_; }
    bool operator==(const ByteSpans&) const = default;

private:
    std::vector<ByteSpan> spans_;
};

}  // namespace updater
