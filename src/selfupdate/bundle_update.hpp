// Replacing a signed macOS application bundle as a whole. Its seal covers
// every file in it, so the executable alone cannot be swapped; instead an
// archive of the new bundle, named by a statement the update key signed, is
// downloaded beside the bundle, checked against the statement's size and
// SHA-256, unpacked into a temporary folder next to it (same volume), and
// put in place of the old bundle by one exchange of the two directories. The
// old bundle is removed afterwards; on any failure the running bundle stays
// as it was and the temporary folder is removed.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "platform/bundle_swap.hpp"
#include "selfupdate/progress_reader.hpp"
#include "selfupdate/selfupdate.hpp"

namespace selfupdate {

// `options.bundle` is the bundle to replace; `current` the running version.
// `swapOps` stand in for the system's renames in tests.
core::Status applyBundle(std::stop_token stop, const std::string& baseURL, const ProgressFn& onProgress,
                         const ApplyOptions& options, std::int64_t current, const platform::SwapOps& swapOps = {});

}  // namespace selfupdate
