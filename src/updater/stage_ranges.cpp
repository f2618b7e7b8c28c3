#include "updater/stage_ranges.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "net/http_client.hpp"
#include "net/progress_meter.hpp"
#include "updater/range_progress.hpp"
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
class EntryRangeSink : public RangeSink {
public:
    EntryRangeSink(const InstallPlan& plan, const ByteRange& range, int stagingFd, std::atomic<std::uint64_t>& fetched,
                   std::atomic<std::uint64_t>& counted, const std::function<void()>& report)
        : RangeSink(range.first, range.last),
          plan_(plan),
          range_(range),
          stagingFd_(stagingFd),
          fetched_(fetched),
          counted_(counted),
          report_(report) {}

    core::Status onResponse(const net::Response& response) override {
        if (auto asked = checkAnswer(response); !asked) return asked;
        accepted = true;
        return {};
    }

    core::Status onBody(std::span<const char> bytes) override {
        auto data = reinterpret_cast<const unsigned char*>(bytes.data());
        std::size_t left = bytes.size();
        fetched_.fetch_add(left, std::memory_order_relaxed);
        moved += left;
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
                    keepFailed = true;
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

    // Errors pass on unchanged: the caller tells the transfer from the staging.
    net::AttemptOutcome outcomeOf(const core::Result<net::Response>& answer, net::FailureKind why) override {
        const bool progressed = moved > 0;
        core::Error error;
        if (answer) {
            // A server that ended its answer before the range did may give the
            // rest to the next request.
            auto ended = end();
            if (ended) return net::AttemptOutcome::success();
            error = ended.error();
        } else {
            error = answer.error();
            // Cut after the last entry's last byte: nothing is missing.
            if (!keepFailed && accepted && end()) return net::AttemptOutcome::success();
        }
        // A file that could not be staged fails the same way at every try: the
        // failure is ours, whatever the connection did.
        const net::FailureKind failure = keepFailed ? net::FailureKind::Sink : why;
        const net::AttemptEnd attemptEnd{head ? &*head : nullptr, accepted, failure, true};
        return net::AttemptOutcome::decided(error, net::decideAttempt(attemptEnd), progressed);
    }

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
            keepFailed = true;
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
    std::size_t next_ = 0;
    bool open_ = false;
    StagedFile file_;
};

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
    std::uint64_t total = 0;  // the entry bytes to announce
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
    std::atomic<std::uint64_t> fetched{0};
    std::atomic<std::uint64_t> counted{0};  // entry bytes: what the records announce and count
    net::ProgressMeter meter(static_cast<std::int64_t>(total));
    meter.begin(std::chrono::steady_clock::now());
    RangeProgress progress(options.onProgress, meter, counted, parallel);

    const auto round = [&](const std::vector<std::size_t>& targets, bool again, std::vector<std::size_t>& mismatched) {
        // Entries fetched a second time are announced again, and each fetched on its own.
        if (again) {
            std::uint64_t more = 0;
            for (const std::size_t i : targets) more += plan.targets[i].entry.compressedSize;
            progress.announce(more);
        }
        const auto ranges = planRanges(plan, targets, again ? 0 : kMergeGap, parallel);
        std::mutex mutex;
        // Where a redirect led the first answer (a static origin, a CDN):
        // later requests go there directly instead of through the redirect.
        std::string resolved = archiveUrl;  // guarded by mutex
        RangeSource archive;
        archive.url = [&] {
            std::lock_guard lock(mutex);
            return resolved;
        };
        archive.answered = [&](const net::Response& answer) {
            if (answer.status != 206 || answer.effectiveUrl.empty()) return;
            std::lock_guard lock(mutex);
            resolved = answer.effectiveUrl;
        };
        return fetchRanges(stop, ranges.size(), [&](std::size_t k, const RangeTransfer& transfer) {
            EntryRangeSink sink(plan, ranges[k], stagingFd, fetched, counted, progress.tick());
            transfer(archive, sink);
            std::lock_guard lock(mutex);
            for (auto& [index, digest] : sink.digests) result.digests[index] = std::move(digest);
            mismatched.insert(mismatched.end(), sink.mismatched.begin(), sink.mismatched.end());
        }, options, progress, why);
    };
    const auto wrongTwice = [&](std::size_t target) { return wrongTwiceError(plan.targets[target].path, "build index"); };
    if (auto staged = inTwoRounds(std::move(wanted), round, wrongTwice); !staged) return core::fail(staged.error());
    result.bytesFetched = fetched.load();
    progress.report(true);
    return result;
}

}  // namespace updater
