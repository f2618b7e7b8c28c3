/*
 * Signs a short text with a generated key, then changes the key, the data or the signature in turn
 * and checks that verifySignature refuses each combination with the matching error.
 */
#include <gtest/gtest.h>

#include "selfupdate/signature.hpp"
#include "support/launcher_update_server.hpp"

using testing_support::Ed25519Key;

TEST(VerifySignature, AcceptsOnlyTheKeysSignatureOfTheseBytes) {
    const auto key = Ed25519Key::generate();
    const auto other = Ed25519Key::generate();
    const std::string data = "new launcher bytes";
    const std::string good = key.sign(data);
    EXPECT_TRUE(selfupdate::verifySignature(key.publicKeyBase64(), data, good));
    // A signature file may end in a newline, which must not count as part of the base64 text.
    EXPECT_TRUE(selfupdate::verifySignature(key.publicKeyBase64(), data, good + "\n"));

    std::string flipped = data;
    flipped[0] ^= 1;
    // Malformed input and a wrong signature give different errors. In the "short" case, 44 base64
    // characters hold at most 33 bytes, while an Ed25519 signature has 64. The broken key fails
    // for its length too: four characters hold at most 3 bytes of the 32 needed.
    struct Case {
        const char* name;
        std::string publicKey, data, signature, error;
    } cases[] = {
        {"other bytes", key.publicKeyBase64(), flipped, good, "launcher update signature does not match"},
        {"other key", other.publicKeyBase64(), data, good, "launcher update signature does not match"},
        {"signed by another key", key.publicKeyBase64(), data, other.sign(data), "launcher update signature does not match"},
        {"not base64", key.publicKeyBase64(), data, "not a signature!", "malformed launcher update signature"},
        {"short", key.publicKeyBase64(), data, good.substr(0, 44), "malformed launcher update signature"},
        {"empty", key.publicKeyBase64(), data, "", "malformed launcher update signature"},
        {"no key", "", data, good, "launcher updates are disabled"},
        {"broken key", "AAAA", data, good, "the update signing key built into this launcher is not"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = selfupdate::verifySignature(c.publicKey, c.data, c.signature);
        ASSERT_FALSE(st);
        // Compared as a prefix, since the expected text for the broken key is only the beginning
        // of its message.
        EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
    }
}
