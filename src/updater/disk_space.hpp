// Whether an installation fits on the volume of the install directory,
// checked before anything is fetched and again before anything is staged.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace updater {

// "3.2 GB", "12.4 MB", "512 B": decimal units, as players read them.
std::string formatBytes(std::uint64_t bytes);

// Fails with "not enough disk space: 3.2 GB needed on /path, 1.1 GB free"
// when fewer than `needed` bytes are free to the user on `path`'s volume.
core::Status requireFreeSpace(const std::string& path, std::uint64_t needed);

}  // namespace updater
