// PLACEHOLDER: replaced by the real implementation of this area.
#include "app/app.hpp"

namespace app {
std::string App::launcherUpdateBaseURL() const { return {}; }
std::string App::GetLauncherVersion() const { return {}; }
core::Result<LauncherUpdateInfo> App::CheckLauncherUpdate() { return core::fail("not implemented yet"); }
void App::ApplyLauncherUpdate() {}
void App::RestartApp() {}
}  // namespace app
