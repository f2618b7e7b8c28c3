/*
 * Keeps one optional path behind a mutex, because requests may read it from several threads, and
 * lets a test override take precedence over it.
 */
#include "net/bundled_authorities.hpp"

#include <mutex>

#include "net/test_authorities.hpp"

namespace net {
namespace {

std::mutex mutex;
std::optional<std::string> bundled;  // guarded by mutex

}  // namespace

void setBundledAuthorities(std::optional<std::string> pemFile) {
    std::lock_guard lock(mutex);
    bundled = std::move(pemFile);
}

std::optional<std::string> authoritiesFile() {
    if (auto test = testAuthorities()) return test;
    std::lock_guard lock(mutex);
    return bundled;
}

}  // namespace net
