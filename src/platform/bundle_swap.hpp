// Putting a new application bundle (a directory) in place of the running
// one, in one step where the system can, with the old one kept until the new
// one is in place.
#pragma once

#include <functional>
#include <string>

#include "core/error.hpp"

namespace platform {

// The renames a swap uses (empty ones: the system's); tests swap in failing ones.
struct SwapOps {
    // Exchanges two paths atomically (macOS renamex_np RENAME_SWAP, Linux
    // renameat2 RENAME_EXCHANGE); -1 with errno ENOTSUP, EINVAL or ENOSYS
    // where the volume or the system cannot.
    std::function<int(const char* a, const char* b)> exchange;
    std::function<int(const char* from, const char* to)> rename;
};

// Puts the directory `replacement` at `target` and the old `target` at
// `replacement`'s path; both on one volume. One atomic exchange where the
// system offers it; otherwise the old one is renamed aside, the new one into
// place, and the old one to `replacement`'s path, and a failure of the
// second rename puts the old one back. Errors carry the failing step's
// system message; on error `target` is the old bundle.
core::Status swapDirectories(const std::string& target, const std::string& replacement, const SwapOps& ops = {});

}  // namespace platform
