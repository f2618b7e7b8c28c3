#include "platform/bundle_swap.hpp"

#include <cerrno>
#include <cstdio>

#ifdef __linux__
#include <fcntl.h>
#endif

#include "core/system_error.hpp"

namespace platform {
namespace {

int systemExchange(const char* a, const char* b) {
#if defined(__APPLE__)
    return ::renamex_np(a, b, RENAME_SWAP);
#elif defined(__linux__)
    return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
#else
    (void)a;
    (void)b;
    errno = ENOTSUP;
    return -1;
#endif
}

bool cannotExchange(int err) { return err == ENOTSUP || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

}  // namespace

core::Status swapDirectories(const std::string& target, const std::string& replacement, const SwapOps& ops) {
    const auto exchange = ops.exchange ? ops.exchange : systemExchange;
    const auto rename = ops.rename ? ops.rename : [](const char* from, const char* to) { return ::rename(from, to); };

    if (exchange(target.c_str(), replacement.c_str()) == 0) return {};
    if (!cannotExchange(errno)) return core::fail(core::systemError("swap", target + " " + replacement, errno));

    // No atomic exchange on this volume: for a moment nothing is at `target`.
    const std::string aside = replacement + ".previous";
    if (rename(target.c_str(), aside.c_str()) != 0)
        return core::fail(core::systemError("rename", target + " " + aside, errno));
    if (rename(replacement.c_str(), target.c_str()) != 0) {
        const int err = errno;
        (void)rename(aside.c_str(), target.c_str());
        return core::fail(core::systemError("rename", replacement + " " + target, err));
    }
    // The old bundle ends where the new one was, as after an exchange; left
    // aside, it is removed with the rest of the caller's temporary folder.
    (void)rename(aside.c_str(), replacement.c_str());
    return {};
}

}  // namespace platform
