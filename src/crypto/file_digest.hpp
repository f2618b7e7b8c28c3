// The SHA-256 of a file on disk, streamed through a buffer.
#pragma once

#include <stop_token>
#include <string>

#include "core/error.hpp"

namespace crypto {

// The digest of the file's bytes from the first to the end, as 64 lower-case
// hexadecimal digits, or the system's error ("open PATH: ...", "read PATH: ...");
// a requested stop fails with core::canceled().
core::Result<std::string> hashFile(const std::string& path, std::stop_token stop = {});

// The same through a descriptor already open on `path` (named in errors): read
// by position from byte 0, so the descriptor's own offset is left alone.
core::Result<std::string> hashOpenFile(int fd, const std::string& path, std::stop_token stop = {});

}  // namespace crypto
