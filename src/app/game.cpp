// PLACEHOLDER: replaced by the real implementation of this area.
#include "app/app.hpp"

namespace app {
InstallInfo App::GetInstallInfo() const { return {}; }
core::Status App::LaunchGame() { return core::fail("not implemented yet"); }
bool App::IsGameRunning() const { return false; }
void App::ExitGame() {}
}  // namespace app
