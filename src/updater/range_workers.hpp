// Fetching a round of byte ranges a few at a time: each worker takes the
// next range, asks for it with single-range requests and tries again on
// net::retryTransfer's schedule from the first byte not yet received; the
// first range that fails stops the others. Items whose bytes arrive wrong
// are fetched in a second round, each on its own. What the ranges are and
// what becomes of their bytes is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "net/http_client.hpp"
#include "net/retry.hpp"
#include "updater/extract.hpp"

namespace net {
class RateLimiter;
}  // namespace net

namespace updater {

// A server that answers a range request with the whole file (200).
inline constexpr const char* kRangesRefusedText = "the server does not answer range requests";
inline core::Error rangesRefusedError() { return core::Error(kRangesRefusedText, core::ErrorKind::RangesRefused); }

// Why fetching ranges failed: the transfer (cut, refused, cancelled: what
// is kept stays for the next attempt) or keeping the bytes (a full disk, a
// file that cannot be written: what is kept is worth nothing).
enum class RangeFailure { Transfer, Staging };

// What the range transfers share with the rest of the engine.
struct RangeFetchOptions {
    ProgressCallback onProgress;
    // Cuts short a wait before the next try ("Retry now"); may be null.
    net::RetryWake* retryWake = nullptr;
    // The download bandwidth limit all transfers pass through; may be null.
    net::RateLimiter* receiveLimit = nullptr;
    std::size_t parallel = 4;
};

// Where the answers for one range go. It outlives a broken answer: the next
// request asks for the range from resumeAt(), and what was being read takes
// up the bytes where they stopped.
class RangeSink : public net::ResponseSink {
public:
    // The bytes `first` to `last` (inclusive) of the file.
    RangeSink(std::uint64_t first, std::uint64_t last) : position_(first), last_(last) {}

    // The first byte the next request asks for, and the range's last.
    std::uint64_t resumeAt() const { return position_; }
    std::uint64_t lastByte() const { return last_; }
    // Forgets what the last answer said; what it delivered stays.
    void beginAttempt() {
        head.reset();
        accepted = false;
        moved = 0;
    }
    // How the try that just ended went, for net::retryTransfer.
    virtual net::AttemptOutcome outcomeOf(const core::Result<net::Response>& answer, net::FailureKind why) = 0;

    std::optional<net::Response> head;  // of the last answer
    bool accepted = false;              // the last answer was the range asked for
    bool rangesRefused = false;         // an answer was the whole file
    bool keepFailed = false;            // the bytes could not be kept: every try would fail alike
    std::uint64_t moved = 0;            // body bytes the last answer brought

protected:
    // Takes the head of an answer; fails unless it is a part of the file
    // that starts at resumeAt(), or every byte would land in the wrong place.
    core::Status checkAnswer(const net::Response& response);

    std::uint64_t position_;  // the next byte of the file to come

private:
    std::uint64_t last_;
};

// Where a range is asked for.
struct RangeSource {
    std::function<std::string()> url;  // asked again at each try
    // Told of each answer that came whole; may be null.
    std::function<void(const net::Response&)> answered;
};

// Fetches one range from `source` into `sink`, with the retries.
using RangeTransfer = std::function<void(const RangeSource& source, RangeSink& sink)>;
// Range `k` of the round: makes its sink, hands it to `transfer`, then keeps
// what the sink took (called on the workers' threads, several at once).
using RangeJob = std::function<void(std::size_t k, const RangeTransfer& transfer)>;

class RangeProgress;

// Runs the jobs 0..count-1 on up to options.parallel workers, each taking
// the next job until none is left or one has failed. The first failure
// stops the transfers under way and is returned: rangesRefusedError() when
// the server answered a range with the whole file, and `why` says whether
// the transfer or the keeping failed. Cancelled when `stop` is.
core::Status fetchRanges(std::stop_token stop, std::size_t count, const RangeJob& job,
                         const RangeFetchOptions& options, RangeProgress& progress, RangeFailure* why);

// "<name>": the downloaded bytes do not match the <reference>, twice
core::Error wrongTwiceError(const std::string& name, const std::string& reference);

// Runs `round` for `wanted`, then once more for the items it reported in
// `mismatched`, with `again` set: those are fetched each on its own. Items
// still wrong after that fail with wrongTwice(the first of them).
template <class Item, class Round, class WrongTwice>
core::Status inTwoRounds(std::vector<Item> wanted, Round round, WrongTwice wrongTwice) {
    for (int attempt = 0; attempt < 2 && !wanted.empty(); ++attempt) {
        std::vector<Item> mismatched;
        if (core::Status fetched = round(wanted, attempt > 0, mismatched); !fetched) return fetched;
        wanted = std::move(mismatched);
        if (attempt == 1 && !wanted.empty()) return core::fail(wrongTwice(wanted.front()));
    }
    return {};
}

}  // namespace updater
