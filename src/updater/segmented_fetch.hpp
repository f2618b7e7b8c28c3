// One archive over several connections at once: single-range requests for
// pieces of it, written at their offsets into the one partial file, while the
// digest follows the part that is complete from byte 0. A distant server
// gives each connection only so much; a few of them fill the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "net/rate_limiter.hpp"
#include "net/retry.hpp"
#include "updater/extract.hpp"

namespace updater {

// Smaller archives take one connection: the extra requests would cost more
// than they bring.
inline constexpr std::int64_t kSegmentedMinimum = 8 << 20;

struct SegmentedTarget {
    std::string url;
    std::string partialFile;
    std::int64_t size = 0;  // the archive's, as the build describes it
    bool verify = false;    // take the digest on the way (a partial without a validator is then still trusted)
};

struct SegmentedOptions {
    std::size_t connections = 4;
    // The most one request asks for. Pieces are handed out from the front,
    // so the part complete from byte 0 (what the digest can take) grows
    // steadily instead of all at the end.
    std::int64_t pieceBytes = 32 << 20;
    // How often what has been written is recorded beside the partial file
    // (and whenever a piece completes).
    std::chrono::milliseconds recordEvery{1000};
};

struct SegmentedResult {
    // The server answered a range with the whole archive (200): it does not
    // serve ranges, or the file changed. Nothing was written; the caller
    // starts a single stream from byte 0.
    bool rangesRefused = false;
    // The digest of the whole file, when it was followed.
    std::optional<core::Result<std::string>> digest;
};

// Fetches what the partial file lacks (after heldBytes) with up to
// `connections` requests at a time; the first answer decides the address
// (after redirects) and the validator the others use. Each connection
// retries its own lost transfers on the shared schedule; a permanent failure
// ends them all. Reports "downloading" records (all connections together) at
// most every 100 ms. Lost or unwritten bytes are never recorded as held.
core::Result<SegmentedResult> fetchSegmented(std::stop_token stop, const SegmentedTarget& target,
                                             net::RateLimiter* limit, net::RetryWake& wake,
                                             const ProgressCallback& onProgress, const SegmentedOptions& options = {});

}  // namespace updater
