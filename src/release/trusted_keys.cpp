#include "release/trusted_keys.hpp"

#include <cstdlib>

#include "crypto/base64.hpp"
#include "crypto/ed25519.hpp"

namespace release {

core::Result<std::vector<std::string>> parsePublicKeys(std::string_view list) {
    std::vector<std::string> keys;
    std::size_t i = 0;
    while (i < list.size()) {
        const std::size_t start = list.find_first_not_of(" \t\r\n,", i);
        if (start == std::string_view::npos) break;
        std::size_t end = list.find_first_of(" \t\r\n,", start);
        if (end == std::string_view::npos) end = list.size();
        const std::string_view text = list.substr(start, end - start);
        auto raw = crypto::decodeBase64Trimmed(text);
        if (!raw || raw->size() != crypto::kEd25519PublicKeyBytes)
            return core::fail("\"" + std::string(text) + "\" is not a base64 Ed25519 public key");
        keys.push_back(std::move(*raw));
        i = end;
    }
    return keys;
}

core::Result<std::vector<std::string>> trustedReleaseKeys() {
    auto keys = parsePublicKeys(builtInReleaseKeys());
    if (!keys) return core::wrapped("the release keys built into this launcher are unusable", keys.error());
    // A variable that is set but empty counts as unset.
    if (const char* extra = std::getenv(kReleaseKeysVariable); extra && *extra) {
        auto more = parsePublicKeys(extra);
        if (!more) return core::wrapped(std::string("the release keys in ") + kReleaseKeysVariable + " are unusable",
                                        more.error());
        keys->insert(keys->end(), more->begin(), more->end());
    }
    return keys;
}

}  // namespace release
