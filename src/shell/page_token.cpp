#include "shell/page_token.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crypto/hex.hpp"

namespace shell {

core::Result<std::string> newPageToken() {
    // getentropy: the kernel's CSPRNG on Linux and macOS alike, up to 256 bytes a call.
    unsigned char bytes[32];
    while (::getentropy(bytes, sizeof bytes) != 0) {
        if (errno == EINTR) continue;
        return core::fail(std::string("cannot make the page token: ") + std::strerror(errno));
    }
    return crypto::toHex(bytes);
}

bool sameToken(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    // Differing bits pile up in one byte, so the loop has no early exit.
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace shell
