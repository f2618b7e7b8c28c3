// The settings file as the launcher reads it: any bytes a user, another
// program or a broken disk leave in launcher.json.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/launcher_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    config::LauncherConfig settings;
    config::applyDocument(settings, std::string_view(reinterpret_cast<const char*>(data), size));
    // What was read must serialise, as every save does.
    (void)config::serialise(settings);
    return 0;
}
