#include "updater/stage_ranges.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "net/http_client.hpp"
#include "updater/staged_file.hpp"

namespace updater {
namespace {

// Gaps up to this size are fetched rather than split into another request:
// a request costs a round trip, a local header costs a few dozen bytes.
constexpr std::uint64_t kMergeGap = 64 * 1024;
// Ranges smaller than this are not split further for parallelism.
constexpr std::uint64_t kMinSplit = 4u << 20;

std::uint64_t endOf(const archive::IndexEntry& e) { return e.dataOffset + e.compressedSize; }

// Routes the body of one range answer to the entries it covers.
class RangeSink : public net::ResponseSink {
public:
    RangeSink(const InstallPlan& plan, const ByteRange& range, int stagingFd, std::atomic<std::uint64_t>& fetched,
              const std::function<void()>& report)
        : plan_(plan), range_(range), stagingFd_(stagingFd), fetched_(fetched), report_(report), position_(range.first) {}

    core::Status onResponse(const net::Response& response) override {
        if (response.status == 200) {
            rangesRefused = true;
            return core::fail(kRangesRefusedText);
        }
        if (response.status != 206)
            return core::fail("download failed: server returned status " + std::to_string(response.status));
        // The answer must start where we asked, or every byte would land in the wrong entry.
        const std::string* contentRange = response.header("content-range");
        const std::string expected = "bytes " + std::to_string(range_.first) + "-";
        if (!contentRange || !contentRange->starts_with(expected))
            return core::fail("download failed: the server answered another range than the one asked for");
        return {};
    }

    core::Status onBody(std::span<const char> bytes) override {
        auto data = reinterpret_cast<const unsigned char*>(bytes.data());
        std::size_t left = bytes.size();
        fetched_.fetch_add(left, std::memory_order_relaxed);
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
        report_();
        return {};
    }

    // Whether every entry of the range arrived.
    core::Status end() {
        if (auto flushed = onBody({}); !flushed) return flushed;
        if (next_ < range_.targets.size()) return core::fail("download interrupted: the answer ended early");
        return {};
    }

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
        // What is left of it is skipped: the next entry starts at or after its end.
        ++next_;
        return {};
    }


    const InstallPlan& plan_;
    const ByteRange& range_;
    int stagingFd_;
    std::atomic<std::uint64_t>& fetched_;
    const std::function<void()>& report_;
    std::uint64_t position_;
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
                                               const ProgressCallback& onProgress, std::size_t parallel,
                                               RangeFailure* why) {
    RangeStageResult result;
    result.digests.resize(plan.targets.size());
    std::vector<std::size_t> wanted;
    std::uint64_t total = 0;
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

    std::atomic<std::uint64_t> fetched{0};
    std::mutex reportMutex;
    const auto started = std::chrono::steady_clock::now();
    auto lastReport = std::chrono::steady_clock::time_point{};  // guarded by reportMutex
    bool finalReport = false;  // guarded by reportMutex: the last record is sent whatever the time
    const std::function<void()> report = [&] {
        if (!onProgress) return;
        std::lock_guard lock(reportMutex);
        const auto now = std::chrono::steady_clock::now();
        if (!finalReport && now - lastReport < std::chrono::milliseconds(100) &&
            lastReport != std::chrono::steady_clock::time_point{})
            return;
        lastReport = now;
        const auto got = static_cast<std::int64_t>(fetched.load(std::memory_order_relaxed));
        const double seconds = std::chrono::duration<double>(now - started).count();
        Progress p;
        p.Stage = "downloading";
        p.BytesDownloaded = got;
        p.TotalBytes = static_cast<std::int64_t>(total);
        p.Percent = total == 0 ? 100.0 : static_cast<double>(got) / static_cast<double>(total) * 100.0;
        p.Speed = seconds > 0 ? static_cast<double>(got) / seconds : 0;
        onProgress(p);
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

        auto worker = [&] {
            for (;;) {
                std::size_t k;
                net::Request request;
                {
                    std::lock_guard lock(mutex);
                    if (failure || next >= ranges.size()) return;
                    k = next++;
                    request.url = resolved;
                }
                const ByteRange& range = ranges[k];
                request.headers.emplace_back("Range",
                                             "bytes=" + std::to_string(range.first) + "-" + std::to_string(range.last));
                RangeSink sink(plan, range, stagingFd, fetched, report);
                auto answer = net::perform(request, sink, abort.get_token());
                core::Status ended = answer ? sink.end() : core::Status(core::fail(answer.error()));
                std::lock_guard lock(mutex);
                if (answer && answer->status == 206 && !answer->effectiveUrl.empty()) resolved = answer->effectiveUrl;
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
            for (std::size_t i = 0; i < std::min(parallel, ranges.size()); ++i) pool.emplace_back(worker);
        }
        if (stop.stop_requested()) return core::fail(core::canceled());
        if (failure) {
            if (why) *why = stagingFailed ? RangeFailure::Staging : RangeFailure::Transfer;
            if (refused) return core::fail(kRangesRefusedText);
            return core::fail(*failure);
        }
        wanted = std::move(mismatched);
        if (attempt == 1 && !wanted.empty()) {
            const PlanTarget& bad = plan.targets[wanted.front()];
            return core::fail("\"" + bad.path + "\": the downloaded bytes do not match the build index, twice");
        }
    }
    result.bytesFetched = fetched.load();
    {
        std::lock_guard lock(reportMutex);
        finalReport = true;
    }
    report();
    return result;
}

}  // namespace updater
