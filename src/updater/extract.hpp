// Installing a build archive that is already on disk into a directory, all
// or nothing: every entry is staged first and the whole build is committed
// at the end, so a failure or a cancellation leaves the directory as it was.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "updater/records.hpp"

namespace updater {

using ProgressCallback = std::function<void(const Progress&)>;

// Installs the zip archive at `archivePath` into `destination`, reporting an
// "extracting" record per file entry (entries counted in archive order) and
// noticing `stop` between entries.
core::Status Extract(std::stop_token stop, const std::string& archivePath, const std::string& destination,
                     const ProgressCallback& onProgress);

// Extract with a chosen number of staging threads (0: everything on the
// caller's thread). Extract picks the number from the machine's cores.
core::Status extractWithThreads(std::stop_token stop, const std::string& archivePath, const std::string& destination,
                                const ProgressCallback& onProgress, unsigned threads);

}  // namespace updater
