// Ed25519 against keys and signatures made by OpenSSL in the test fixture.
#include "crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crypto/base64.hpp"
#include "support/launcher_update_server.hpp"

namespace {

using testing_support::Ed25519Key;

std::string raw(const std::string& base64) { return *crypto::decodeBase64(base64); }

TEST(Ed25519, SignsWithThePemKeyAndVerifiesOnlyTheSameBytesUnderTheSameKey) {
    const auto key = Ed25519Key::generate();
    const auto other = Ed25519Key::generate();
    const std::string data = "statement bytes\n";
    const std::string publicKey = raw(key.publicKeyBase64());

    auto signature = crypto::signEd25519(key.privateKeyPem(), data);
    ASSERT_TRUE(signature) << signature.error().message();
    EXPECT_EQ(signature->size(), crypto::kEd25519SignatureBytes);
    EXPECT_EQ(*signature, raw(key.sign(data)));  // Ed25519 signatures are deterministic
    EXPECT_EQ(*crypto::publicKeyOf(key.privateKeyPem()), publicKey);
    EXPECT_TRUE(crypto::verifyEd25519(publicKey, data, *signature));

    std::string flipped = *signature;
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    const struct {
        const char* name;
        std::string key, data, signature;
    } refused[] = {
        {"other bytes", publicKey, data + " ", *signature},
        {"other key", raw(other.publicKeyBase64()), data, *signature},
        {"changed signature", publicKey, data, flipped},
        {"short signature", publicKey, data, signature->substr(0, 63)},
        {"short key", publicKey.substr(0, 31), data, *signature},
        {"empty", "", "", ""},
    };
    for (const auto& r : refused) EXPECT_FALSE(crypto::verifyEd25519(r.key, r.data, r.signature)) << r.name;
}

TEST(Ed25519, AKeyThatIsNotAPemPrivateKeyIsRefused) {
    auto signature = crypto::signEd25519("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "data");
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().message(), "the signing key is not a PEM private key");
    EXPECT_FALSE(crypto::publicKeyOf("not a key"));
}

}  // namespace
