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
// when fewer than `needed` bytes are free to the user on `path`'s volume, and
// with "not enough disk space: room for 120 more files needed on /path, 80
// left" when the volume can take fewer than `files` more files and folders
// (a volume without a fixed number of them is never short of them).
core::Status requireFreeSpace(const std::string& path, std::uint64_t needed, std::uint64_t files = 0);

// The unit in which the volume of `path` hands out space: what a small file,
// a directory or a link takes at least. 4096 when it cannot be read.
std::uint64_t allocationUnit(const std::string& path);

}  // namespace updater
