// A build index as a launcher receives it. What parses must serialise and
// parse again to the same bytes, since the index's digest is taken over them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "archive/build_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto index = archive::parseIndex(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!index) return 0;
    const std::string once = archive::serializeIndex(*index);
    auto again = archive::parseIndex(once);
    if (!again || archive::serializeIndex(*again) != once) std::abort();
    return 0;
}
