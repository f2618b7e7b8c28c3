// The distribution server's answer to the newest-build query.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/latest_response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)protocol::parseLatestResponse(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
