// Files of the data directory written so that a reader or a crash never sees
// half of one: beside the final name, synced, then renamed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace distserver {

// Writes `bytes` to `target` through `target`.tmp; the directory entry is
// durable once syncDirectory has run on its directory.
core::Status writeFileSynced(const std::filesystem::path& target, std::string_view bytes);

// Renames `temporary` to `target`, removing `temporary` when that fails.
core::Status renameInto(const std::filesystem::path& temporary, const std::filesystem::path& target);

// The bytes of the file at `path`; empty when there is none.
std::string fileContents(const std::filesystem::path& path);

// A rename or a new entry is durable only once its directory is synced.
core::Status syncDirectory(const std::filesystem::path& dir);

}  // namespace distserver
