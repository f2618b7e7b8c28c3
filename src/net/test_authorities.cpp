#include "net/test_authorities.hpp"

#include <cstdlib>
#include <mutex>

#include "build_info.hpp"

namespace net {
namespace {

std::mutex mutex;
std::optional<std::string> chosen;  // guarded by mutex
bool chosenHere = false;            // guarded by mutex

}  // namespace

std::optional<std::string> testAuthorities() {
    if constexpr (!build_info::kTestOverrides) {
        return std::nullopt;
    } else {
        std::lock_guard lock(mutex);
        if (chosenHere) return chosen;
        // Read once: the environment is not changed while requests run.
        static const std::optional<std::string> fromEnvironment = []() -> std::optional<std::string> {
            const char* file = std::getenv("TARVINE_TEST_CA_FILE");
            if (file == nullptr || *file == '\0') return std::nullopt;
            return std::string(file);
        }();
        return fromEnvironment;
    }
}

void setTestAuthorities(std::optional<std::string> pemFile) {
    std::lock_guard lock(mutex);
    chosen = std::move(pemFile);
    chosenHere = true;
}

}  // namespace net
