/*
 * Raises the soft descriptor limit by trying a short list of targets, highest first, until the
 * system accepts one or the present limit is already as high.
 */
#include "httpd/open_files.hpp"

#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

namespace httpd {
namespace {

// OPEN_MAX of Apple's headers: the soft limit macOS has always taken, for a
// system that refuses the larger one it advertises.
constexpr rlim_t kConservativeLimit = 10240;

std::optional<rlim_t> processCap() {
#ifdef __APPLE__
    int most = 0;
    std::size_t size = sizeof most;
    if (::sysctlbyname("kern.maxfilesperproc", &most, &size, nullptr, 0) == 0 && most > 0)
        return static_cast<rlim_t>(most);
#endif
    return std::nullopt;
}

}  // namespace

std::vector<rlim_t> openFileTargets(rlim_t hard, std::optional<rlim_t> cap) {
    rlim_t best = hard;
    // An unlimited hard limit with a cap of 245760 gives the targets 245760 and 10240; without a
    // cap it gives 10240 alone.
    if (cap && (best == RLIM_INFINITY || best > *cap)) best = *cap;
    std::vector<rlim_t> targets;
    if (best != RLIM_INFINITY) targets.push_back(best);
    if (best > kConservativeLimit) targets.push_back(kConservativeLimit);
    return targets;
}

std::size_t raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    for (rlim_t target : openFileTargets(limit.rlim_max, processCap())) {
        // Targets descend, so no later one could raise the limit either.
        if (limit.rlim_cur != RLIM_INFINITY && target <= limit.rlim_cur) break;
        rlimit raised = limit;
        raised.rlim_cur = target;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
            break;
        }
    }
    // An unlimited soft limit is answered as 1048576, a finite count callers can calculate with.
    return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace httpd
