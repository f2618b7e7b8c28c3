// An incremental SHA-256, through OpenSSL.
#pragma once

#include <memory>
#include <span>
#include <string>

namespace archive {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const char> bytes);
    void update(std::span<const unsigned char> bytes);
    // The digest as 64 lower-case hexadecimal digits. Ends the computation.
    std::string finishHex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace archive
