// Unpacking a staged build archive into the install directory.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "updater/records.hpp"

namespace updater {

using ProgressCallback = std::function<void(const Progress&)>;

// Unpacks the zip archive at `archivePath` into `destination`, entry by entry,
// reporting an "extracting" record after each entry and noticing `stop` only
// between entries.
core::Status Extract(std::stop_token stop, const std::string& archivePath, const std::string& destination,
                     const ProgressCallback& onProgress);

}  // namespace updater
