// Rollback protection per channel: the highest statement sequence accepted on
// each channel. A statement below it on its channel is a replay of an older
// release; a channel never followed before has no floor, so switching to it
// may install an older build when its statement is fresh for it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace release {

class SequenceMemory {
public:
    // The highest sequence accepted on `channel`; 0 when none was.
    std::int64_t floorFor(std::string_view channel) const;
    // Remembers `sequence` for `channel` unless a higher one is already there.
    void accept(std::string_view channel, std::int64_t sequence);
    bool empty() const { return highest_.empty(); }

    // {"channels": {"live": 1767225600000, ...}}
    std::string serialise() const;
    // Entries that are not a channel name with a whole number are left out.
    static core::Result<SequenceMemory> parse(std::string_view text);

private:
    std::map<std::string, std::int64_t, std::less<>> highest_;
};

}  // namespace release
