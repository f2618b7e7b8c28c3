// Reading the choosers' file filters ("*.zip", "*.txt;*.text") the same way in
// every backend.
#pragma once

#include <string>
#include <vector>

#include "bridge/context.hpp"

namespace shell {

// The filter's patterns, split at ";" with surrounding blanks removed.
std::vector<std::string> filterPatterns(const bridge::FileFilter& filter);

// The file-name extensions the filters allow ("zip"), for a chooser that
// filters by extension only. Empty means any file may be chosen: no filters,
// or a pattern such as "*" or "Version.txt" that no extension list can express
// (showing too much beats hiding the file the user needs).
std::vector<std::string> allowedExtensions(const std::vector<bridge::FileFilter>& filters);

}  // namespace shell
