#include "release/signing.hpp"

#include <chrono>
#include <fstream>
#include <iterator>

#include "crypto/base64.hpp"
#include "crypto/ed25519.hpp"

namespace release {

core::Result<SignedStatement> signStatement(const Statement& statement, std::string_view privateKeyPem) {
    auto bytes = canonicalBytes(statement);
    if (!bytes) return core::wrapped("cannot write the release statement", bytes.error());
    auto signature = crypto::signEd25519(privateKeyPem, *bytes);
    if (!signature) return core::wrapped("cannot sign the release statement", signature.error());
    return SignedStatement{crypto::encodeBase64(*bytes), crypto::encodeBase64(*signature)};
}

core::Result<std::string> readKeyFile(const std::string& path) {
    constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
    std::ifstream in(path, std::ios::binary);
    if (!in) return core::fail("cannot open the signing key " + path);
    std::string text;
    // Asking for one byte over the limit tells the cases apart: a file of 65536 bytes passes, a
    // longer one yields 65537 and is refused rather than cut short.
    text.resize(kMaxKeyFileBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the eof and fail bits, which is normal here; only the
    // bad bit means a read error.
    if (in.bad()) return core::fail("cannot read the signing key " + path);
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxKeyFileBytes) return core::fail("the signing key " + path + " is too large to be a key");
    return text;
}

std::int64_t sequenceNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace release
