// How the launcher starts itself again.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace selfupdate {

// The command line that starts a new instance: {"open", "-n", BUNDLE} when the
// executable lies inside a directory ending in ".app" (the outermost one),
// otherwise {EXECUTABLE}. `startedAs` is the executable's path as given at
// start; a relative one is taken against `startupDirectory`. Empty when the
// path is unknown or relative with no start-up directory.
std::vector<std::string> restartCommand(const std::string& startedAs, const core::Result<std::string>& startupDirectory);

}  // namespace selfupdate
