// The launcher window as the entry point hands it to the desktop shell.
#pragma once

#include "bridge/window_config.hpp"

namespace app {

bridge::WindowConfig launcherWindow();

}  // namespace app
