#include "updater/stage_ranges.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "net/http_client.hpp"
#include "net/progress_meter.hpp"
#include "net/retry.hpp"
#include "updater/staged_file.hpp"

namespace updater {
namespace {

// Gaps up to this size are fetched rather than split into another request:
// a request costs a round trip, a local header costs a few dozen bytes.
constexpr std::uint64_t kMergeGap = 64 * 1024;
// Ranges smaller than this are not split further for parallelism.
constexpr std::uint64_t kMinSplit = 4u << 20;

std::uint64_t endOf(const archive::IndexEntry& e) { return e.dataOffset + e.compressedSize; }

// Routes the bodies of the answers for one range to the entries it covers.
// It outlives a broken answer: the next request asks for the range from the
// first byte not yet taken, and the entry being decoded takes up the bytes
// where they stopped. `fetched` counts every byte received; `counted` only
// the entries' own bytes, which is what progress announces (the local
// headers and gaps between entries are not known in advance).
class RangeSink : public net::ResponseSink {
public:
    RangeSink(const InstallPlan& plan, const ByteRange& range, int stagingFd, std::atomic<std::uint64_t>& fetched,
              std::atomic<std::uint64_t>& counted, const std::function<void()>& report)
        : plan_(plan),
          range_(range),
          stagingFd_(stagingFd),
          fetched_(fetched),
          counted_(counted),
          report_(report),
          position_(range.first) {}

    // Where the next request for this range starts.
    std::uint64_t resumeAt() const { return position_; }

    // Forgets what the last answer said; what it delivered stays.
    void beginAttempt() {
        head.reset();
        accepted = false;
        received = 0;
    }

    core::Status onResponse(const net::Response& response) override {
        head = response;
        if (net::decideAttempt({&response, false, net::FailureKind::None, true}).step == net::AttemptStep::FallBack) {
            rangesRefused = true;
            return core::fail(rangesRefusedError());
        }
        if (response.status != 206)
            return core::fail("download failed: server returned status " + std::to_string(response.status));
        // The answer must start where we asked, or every byte would land in the wrong entry.
        const std::string* contentRange = response.header("content-range");
        const std::string expected = "bytes " + std::to_string(position_) + "-";
        if (!contentRange || !contentRange->starts_with(expected))
            return core::fail("download failed: the server answered another range than the one asked for");
        accepted = true;
        return {};
    }

    core::Status onBody(std::span<const char> bytes) override {
        auto data = reinterpret_cast<const unsigned char*>(bytes.data());
        std::size_t left = bytes.size();
        fetched_.fetch_add(left, std::memory_order_relaxed);
        received += left;
        while (next_ < range_.targets.size()) {
            const PlanTarget& t = plan_.targets[range_.targets[next_]];
            if (position_ < t.entry.dataOffset) {  // a local header, or the rest of an entry given up
                if (left == 0) break;
                const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(left, t.entry.dataOffset - position_));
                data += skip;
                left -= skip;
                position_ += skip;
                continue;
            }
            if (!open_) {
                if (auto begun = file_.begin(stagingFd_, t); !begun) {
                    stagingFailed = true;
                    return begun;
                }
                open_ = true;
            }
            if (position_ < endOf(t.entry)) {
                if (left == 0) break;
                const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, endOf(t.entry) - position_));
                auto fed = file_.feed(std::span<const unsigned char>(data, take));
                counted_.fetch_add(take, std::memory_order_relaxed);
                data += take;
                left -= take;
                position_ += take;
                if (!fed) {
                    if (auto kept = giveUp(fed.error()); !kept) return kept;
                    continue;
                }
                if (position_ < endOf(t.entry)) continue;
            }
            auto done = file_.finish();
            open_ = false;
            if (!done) {
                if (auto kept = giveUp(done.error()); !kept) return kept;
                continue;
            }
            digests.emplace_back(range_.targets[next_], std::move(*done));
            ++next_;
        }
        // Bytes past the last entry (a merged gap's tail) are not ours to use.
        position_ += left;
        report_();
        return {};
    }

    // Whether every entry of the range arrived.
    core::Status end() {
        if (auto flushed = onBody({}); !flushed) return flushed;
        if (next_ < range_.targets.size()) return core::fail("download interrupted: the answer ended early");
        return {};
    }

    std::optional<net::Response> head;  // of the last answer
    bool accepted = false;              // the last answer was the range asked for
    std::uint64_t received = 0;         // body bytes of the last answer
    bool rangesRefused = false;
    bool stagingFailed = false;  // a staged file could not be written
    std::vector<std::pair<std::size_t, std::string>> digests;
    std::vector<std::size_t> mismatched;

private:
    // Bytes that do not decode or do not match their digest are worth a
    // second try of that entry alone; the rest of the range is still used.
    // Anything else (a full disk) ends the installation.
    core::Status giveUp(const core::Error& error) {
        file_.abandon();
        open_ = false;
        if (!file_.failedOnData()) {
            stagingFailed = true;
            return core::fail(error);
        }
        const std::size_t index = range_.targets[next_];
        mismatched.push_back(index);
        // What is left of it is skipped: the next entry starts at or after
        // its end. It counts as done here; its second fetch is announced anew.
        const std::uint64_t end = endOf(plan_.targets[index].entry);
        if (position_ < end) counted_.fetch_add(end - position_, std::memory_order_relaxed);
        ++next_;
        return {};
    }

    const InstallPlan& plan_;
    const ByteRange& range_;
    int stagingFd_;
    std::atomic<std::uint64_t>& fetched_;
    std::atomic<std::uint64_t>& counted_;
    const std::function<void()>& report_;
    std::uint64_t position_;
    std::size_t next_ = 0;
    bool open_ = false;
    StagedFile file_;
};

// How one attempt at a range ended, for net::retryTransfer. Errors pass on
// unchanged: the caller tells the transfer from the staging.
net::AttemptOutcome outcomeOf(const core::Result<net::Response>& answer, net::FailureKind why, RangeSink& sink) {
    const bool progressed = sink.received > 0;
    core::Error error;
    if (answer) {
        // A server that ended its answer before the range did may give the
        // rest to the next request.
        auto ended = sink.end();
        if (ended) return net::AttemptOutcome::success();
        error = ended.error();
    } else {
        error = answer.error();
        // Cut after the last entry's last byte: nothing is missing.
        if (!sink.stagingFailed && sink.accepted && sink.end()) return net::AttemptOutcome::success();
    }
    // A file that could not be staged fails the same way at every try: the
    // failure is ours, whatever the connection did.
    const net::FailureKind failure = sink.stagingFailed ? net::FailureKind::Sink : why;
    const net::AttemptEnd end{sink.head ? &*sink.head : nullptr, sink.accepted, failure, true};
    return net::AttemptOutcome::decided(error, net::decideAttempt(end), progressed);
}

}  // namespace

std::vector<ByteRange> planRanges(const InstallPlan& plan, const std::vector<std::size_t>& targets,
                                  std::uint64_t mergeGap, std::size_t parallel) {
    std::vector<std::size_t> order = targets;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return plan.targets[a].entry.dataOffset < plan.targets[b].entry.dataOffset;
    });
    std::vector<ByteRange> ranges;
    for (std::size_t i : order) {
        const auto& e = plan.targets[i].entry;
        const std::uint64_t last = e.compressedSize == 0 ? e.dataOffset : endOf(e) - 1;
        if (!ranges.empty() && e.dataOffset <= ranges.back().last + 1 + mergeGap) {
            ranges.back().last = std::max(ranges.back().last, last);
            ranges.back().targets.push_back(i);
        } else {
            ranges.push_back(ByteRange{e.dataOffset, last, {i}});
        }
    }
    // Split the largest range at the entry boundary nearest its middle until
    // there is one request per transfer.
    while (ranges.size() < parallel) {
        auto largest = std::max_element(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) {
            return a.last - a.first < b.last - b.first;
        });
        if (largest == ranges.end() || largest->targets.size() < 2 || largest->last - largest->first < kMinSplit) break;
        const std::uint64_t middle = largest->first + (largest->last - largest->first) / 2;
        std::size_t cut = 1;
        for (std::size_t k = 1; k < largest->targets.size(); ++k) {
            cut = k;
            if (plan.targets[largest->targets[k]].entry.dataOffset >= middle) break;
        }
        ByteRange second;
        second.targets.assign(largest->targets.begin() + static_cast<std::ptrdiff_t>(cut), largest->targets.end());
        second.first = plan.targets[second.targets.front()].entry.dataOffset;
        second.last = largest->last;
        largest->targets.resize(cut);
        const auto& tail = plan.targets[largest->targets.back()].entry;
        largest->last = tail.compressedSize == 0 ? tail.dataOffset : endOf(tail) - 1;
        ranges.insert(largest + 1, std::move(second));
    }
    return ranges;
}

core::Result<RangeStageResult> stageFromRanges(std::stop_token stop, const std::string& archiveUrl,
                                               const InstallPlan& plan, int stagingFd,
                                               const RangeFetchOptions& options, RangeFailure* why) {
    RangeStageResult result;
    result.digests.resize(plan.targets.size());
    std::vector<std::size_t> wanted;
    std::uint64_t total = 0;  // the entry bytes announced
    for (std::size_t i = 0; i < plan.targets.size(); ++i) {
        const PlanTarget& t = plan.targets[i];
        if (t.action != TargetAction::Stage) continue;
        if (!t.entry.sha256.empty() && isStaged(stagingFd, t.stagedName)) {
            result.digests[i] = t.entry.sha256;  // verified before it got its name
            continue;
        }
        wanted.push_back(i);
        total += t.entry.compressedSize;
    }

    const std::size_t parallel = std::max<std::size_t>(1, options.parallel);
    net::RetryWake ownWake;
    net::RetryWake& wake = options.retryWake ? *options.retryWake : ownWake;
    std::atomic<std::uint64_t> fetched{0};
    std::atomic<std::uint64_t> counted{0};  // entry bytes: what the records announce and count
    std::mutex reportMutex;
    // Counts the entry bytes; its done() is what it has been told of `counted`.
    net::ProgressMeter meter(static_cast<std::int64_t>(total));  // guarded by reportMutex
    meter.begin(std::chrono::steady_clock::now());
    // Seconds until each transfer's next try; 0 while it is not waiting.
    std::vector<std::int64_t> waits(parallel, 0);  // guarded by reportMutex
    // `force`: a wait began, ticked or ended, or the transfer is over; sent whatever the time.
    const auto sendReport = [&](bool force) {
        if (!options.onProgress) return;
        std::lock_guard lock(reportMutex);
        const auto now = std::chrono::steady_clock::now();
        const auto got = static_cast<std::int64_t>(counted.load(std::memory_order_relaxed));
        meter.count(got - meter.done(), now);
        const auto reading = force ? std::optional(meter.report(now)) : meter.poll(now);
        if (!reading) return;
        // The soonest try tells the player when the transfer moves again.
        std::int64_t retryIn = 0;
        for (const std::int64_t w : waits)
            if (w > 0 && (retryIn == 0 || w < retryIn)) retryIn = w;
        options.onProgress(progressRecord("downloading", retryIn > 0 ? meter.waiting() : *reading, retryIn));
    };
    const std::function<void()> report = [&] { sendReport(false); };
    const auto waiting = [&](std::size_t slot, std::int64_t secondsLeft) {
        if (!options.onProgress) return;
        {
            std::lock_guard lock(reportMutex);
            if (secondsLeft == 0) meter.resume(std::chrono::steady_clock::now());
            waits[slot] = secondsLeft;
        }
        sendReport(true);
    };

    for (int attempt = 0; attempt < 2 && !wanted.empty(); ++attempt) {
        // A second attempt fetches each mismatched entry on its own.
        const auto ranges = planRanges(plan, wanted, attempt == 0 ? kMergeGap : 0, parallel);
        std::mutex mutex;
        std::size_t next = 0;                  // guarded
        std::optional<core::Error> failure;    // guarded
        bool refused = false;                  // guarded
        bool stagingFailed = false;            // guarded
        std::vector<std::size_t> mismatched;   // guarded
        std::stop_source abort;
        std::stop_callback forward(stop, [&abort] { abort.request_stop(); });
        // Where a redirect led the first answer (a static origin, a CDN):
        // later requests go there directly instead of through the redirect.
        std::string resolved = archiveUrl;  // guarded by mutex

        auto worker = [&](std::size_t slot) {
            for (;;) {
                std::size_t k;
                {
                    std::lock_guard lock(mutex);
                    if (failure || next >= ranges.size()) return;
                    k = next++;
                }
                const ByteRange& range = ranges[k];
                RangeSink sink(plan, range, stagingFd, fetched, counted, report);
                auto once = [&]() -> net::AttemptOutcome {
                    net::Request request;
                    {
                        std::lock_guard lock(mutex);
                        request.url = resolved;
                    }
                    request.receiveLimit = options.receiveLimit;
                    request.headers.emplace_back(
                        "Range", "bytes=" + std::to_string(sink.resumeAt()) + "-" + std::to_string(range.last));
                    sink.beginAttempt();
                    net::FailureKind kind = net::FailureKind::None;
                    auto answer = net::perform(request, sink, abort.get_token(), &kind);
                    if (answer && answer->status == 206 && !answer->effectiveUrl.empty()) {
                        std::lock_guard lock(mutex);
                        resolved = answer->effectiveUrl;
                    }
                    return outcomeOf(answer, kind, sink);
                };
                core::Status ended = net::retryTransfer(abort.get_token(), wake, once,
                                                        [&](std::int64_t left) { waiting(slot, left); });
                std::lock_guard lock(mutex);
                for (auto& [index, digest] : sink.digests) result.digests[index] = std::move(digest);
                mismatched.insert(mismatched.end(), sink.mismatched.begin(), sink.mismatched.end());
                if (!ended && !failure) {
                    refused = sink.rangesRefused;
                    stagingFailed = sink.stagingFailed;
                    failure = ended.error();
                    abort.request_stop();
                }
            }
        };
        {
            std::vector<std::jthread> pool;
            for (std::size_t i = 0; i < std::min(parallel, ranges.size()); ++i) pool.emplace_back(worker, i);
        }
        if (stop.stop_requested()) return core::fail(core::canceled());
        if (failure) {
            if (why) *why = stagingFailed ? RangeFailure::Staging : RangeFailure::Transfer;
            if (refused) return core::fail(rangesRefusedError());
            return core::fail(*failure);
        }
        wanted = std::move(mismatched);
        if (attempt == 1 && !wanted.empty()) {
            const PlanTarget& bad = plan.targets[wanted.front()];
            return core::fail("\"" + bad.path + "\": the downloaded bytes do not match the build index, twice");
        }
        // Entries fetched a second time are announced again.
        std::lock_guard lock(reportMutex);
        for (const std::size_t i : wanted) total += plan.targets[i].entry.compressedSize;
        meter.setTotal(static_cast<std::int64_t>(total));
    }
    result.bytesFetched = fetched.load();
    sendReport(true);
    return result;
}

}  // namespace updater
