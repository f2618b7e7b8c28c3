// Staging a plan's targets straight from the archive on the server: each
// entry's raw bytes are fetched with single-range requests (neighbours merged
// when little lies between them, a few transfers at once) and decoded and
// hashed as they arrive. No copy of the archive lands on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "updater/extract.hpp"
#include "updater/install_plan.hpp"
#include "updater/range_workers.hpp"

namespace updater {

struct ByteRange {
    std::uint64_t first = 0;  // inclusive
    std::uint64_t last = 0;   // inclusive
    std::vector<std::size_t> targets;  // indices into the plan, by offset
};

// The requests for `targets` (plan indices): entries sorted by offset, merged
// when the gap between them is at most `mergeGap`, then the largest split at
// entry boundaries until there are `parallel` requests or nothing sizeable
// is left to split.
std::vector<ByteRange> planRanges(const InstallPlan& plan, const std::vector<std::size_t>& targets,
                                  std::uint64_t mergeGap, std::size_t parallel);

struct RangeStageResult {
    std::vector<std::string> digests;  // per plan target; empty when not staged
    std::uint64_t bytesFetched = 0;
};

// Stages the plan's Stage targets from `archiveUrl`. Targets already staged
// complete by an earlier attempt (and whose digest is known) are not fetched
// again. A request that fails for a passing reason is tried again on
// net::retryTransfer's schedule, from the byte where it broke off: the entry
// being decoded goes on where it stopped, so no byte is fetched twice. A
// target whose bytes do not match its digest is fetched once more, then
// fails. Reports "downloading" records counting fetched bytes at most every
// 100 ms, and every second of a wait before the next try with its `RetryIn`.
core::Result<RangeStageResult> stageFromRanges(std::stop_token stop, const std::string& archiveUrl,
                                               const InstallPlan& plan, int stagingFd,
                                               const RangeFetchOptions& options, RangeFailure* why = nullptr);

}  // namespace updater
