// Where the installed game lives inside the install directory.
#pragma once

#include <string>

#include "core/error.hpp"

namespace app {

// The game bundle: the first entry of `installDir` (byte order of names, any
// kind of entry) whose name ends in ".app"; when there is none or the
// directory cannot be read, installDir/Tarvine.app.
std::string gameExecutablePath(const std::string& installDir);

// The game executable: the first entry of BUNDLE/Contents/MacOS (byte order)
// that is not a directory and has an execute bit once links are followed.
core::Result<std::string> findMacOSBinary(const std::string& bundlePath);

}  // namespace app
