// SHA-256 of build archives, through OpenSSL.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "core/error.hpp"

namespace updater {

// An incremental SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const char> bytes);
    // The digest as 64 lower-case hexadecimal digits. Ends the computation.
    std::string finishHex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The file's SHA-256 as 64 lower-case hexadecimal digits, streamed from disk.
core::Result<std::string> hashFile(const std::string& path);

// Whether two hexadecimal digests name the same bytes (letter case ignored).
bool sameDigest(std::string_view expected, std::string_view actual);

}  // namespace updater
