// Where the running launcher came from. Captured when the program is loaded,
// before anything can change the working directory or replace the file.
#pragma once

#include <string>

#include "core/error.hpp"

namespace platform {

// The working directory at start, or the error met when reading it.
core::Result<std::string> startupWorkingDirectory();

// The running executable's file as the system reports it for this process,
// absolute (a relative report is joined to the start-up working directory).
// Symbolic links are not resolved here.
core::Result<std::string> executablePath();

// The executable's path as it was given to the process at start, possibly
// relative; empty when the system does not tell.
std::string executablePathAsStarted();

}  // namespace platform
