// SHA-256 through OpenSSL: every digest of the launcher, the server and the
// publishing command is taken here, so the library behind it is named once.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace crypto {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// An incremental SHA-256. A copy goes on from the same state, so a digest can
// be read part-way (finish a copy) or a computation set back to a mark.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;

    void update(std::span<const unsigned char> bytes);
    void update(std::span<const char> bytes);
    // Text: std::string, std::string_view, string literals.
    template <class Text>
        requires std::convertible_to<const Text&, std::string_view>
    void update(const Text& text) {
        const std::string_view view(text);
        update(std::span<const char>(view.data(), view.size()));
    }

    // Both end the computation.
    Sha256Digest finish();
    // The digest as 64 lower-case hexadecimal digits.
    std::string finishHex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace crypto
