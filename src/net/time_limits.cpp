/*
 * Keeps one set of limits for the whole process behind a lock; readers get a copy, so a later
 * change leaves limits already fetched as they were.
 */
#include "net/time_limits.hpp"

#include <mutex>

namespace net {
namespace {

std::mutex mutex;
TimeLimits current;  // guarded by mutex

}  // namespace

TimeLimits timeLimits() {
    std::lock_guard lock(mutex);
    return current;
}

void setTimeLimits(const TimeLimits& limits) {
    std::lock_guard lock(mutex);
    current = limits;
}

}  // namespace net
