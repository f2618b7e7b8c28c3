// The launcher update server's version document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "selfupdate/selfupdate.hpp"

// The explicit length keeps embedded NUL bytes; the result is dropped, so only a crash counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)selfupdate::decodeVersionInfo(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
