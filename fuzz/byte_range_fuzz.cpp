// A download's Range header against an archive size: the first eight bytes
// are the size, the rest the header. A decision must stay inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "byte_range.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t fileSize = 0;
    std::memcpy(&fileSize, data, 8);
    const std::string_view header(reinterpret_cast<const char*>(data) + 8, size - 8);
    const auto decision = distserver::decideRange(header, fileSize);
    if (decision.kind == distserver::RangeDecision::Kind::Partial &&
        (decision.length == 0 || decision.first >= fileSize || decision.length > fileSize - decision.first))
        std::abort();
    return 0;
}
