// The launcher window as the entry point hands it to the desktop shell.
#pragma once

#include "shell/shell.hpp"

namespace app {

shell::WindowConfig launcherWindow();

}  // namespace app
