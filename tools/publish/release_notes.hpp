// The patch notes a build is published with: a small UTF-8 text file.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.hpp"

namespace publish {

inline constexpr std::size_t kMaxNotesBytes = 8192;

// The notes in `path`, refused when longer than kMaxNotesBytes or not UTF-8.
core::Result<std::string> readNotes(const std::string& path);

}  // namespace publish
