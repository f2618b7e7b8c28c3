// The whole archive as one stream into the partial file: appended to what is
// there when the server shows it is still the same file (a validator, or a
// digest to catch a splice), from byte 0 otherwise. The twin of
// segmented_fetch for small archives and for servers that will not answer
// ranges.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "net/rate_limiter.hpp"
#include "net/retry.hpp"
#include "updater/extract.hpp"
#include "updater/segmented_fetch.hpp"

namespace updater {

struct SingleStreamResult {
    // The digest of the whole file, when it was followed.
    std::optional<core::Result<std::string>> digest;
};

// Fetches what the partial file lacks (after settling it to a plain prefix)
// with one request at a time, retrying lost transfers on the shared schedule.
// A "Range" request is answered with 206 (appended) or 200 (the file starts
// over); any other status fails, and the partial file stays as it was. Errors
// read "download request failed: %w" (no answer) and "download interrupted:
// %w" (the body broke off, or cancellation). Reports "downloading" records
// through progressWriter, and every second of a wait with its `RetryIn`.
core::Result<SingleStreamResult> fetchSingleStream(std::stop_token stop, const SegmentedTarget& target,
                                                   net::RateLimiter* limit, net::RetryWake& wake,
                                                   const ProgressCallback& onProgress);

}  // namespace updater
