// Staging a plan's targets from an archive already on disk (the verified
// full download): each entry's raw bytes are read at their offset and
// decoded on a few threads side by side.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "updater/extract.hpp"
#include "updater/install_plan.hpp"

namespace updater {

// Stages every target of `plan` marked Stage into `stagingFd`. Reports an
// "extracting" record per file entry, in archive order, counting entries.
// Returns each target's SHA-256 (empty for targets not staged). `threads` 0
// stages on the calling thread. `dataDamaged` is set when the first failure
// is in an entry's bytes rather than in writing them.
core::Result<std::vector<std::string>> stageFromArchive(std::stop_token stop, const std::string& archivePath,
                                                        const InstallPlan& plan, int stagingFd,
                                                        const ProgressCallback& onProgress, unsigned threads,
                                                        bool* dataDamaged = nullptr);

}  // namespace updater
