#include "updater/chunk_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "chunks/chunk_codec.hpp"
#include "chunks/pack.hpp"
#include "net/http_client.hpp"
#include "net/progress_meter.hpp"
#include "net/retry.hpp"
#include "updater/chunk_plan.hpp"

namespace updater {
namespace {

// Routes the bodies of the answers for one pack range to the chunks it
// holds. It outlives a broken answer: the next request asks for the range
// from the first byte not yet taken, and the chunk being read takes up the
// bytes where they stopped.
class PackRangeSink : public net::ResponseSink {
public:
    PackRangeSink(const chunks::BuildManifest& manifest, const chunks::PackRange& range, const FetchedChunks& store,
                  std::atomic<std::uint64_t>& received, const std::function<void()>& report)
        : manifest_(manifest), range_(range), store_(store), received_(received), report_(report),
          position_(range.begin) {}

    std::uint64_t resumeAt() const { return position_; }
    bool complete() const { return position_ >= range_.end && next_ >= range_.chunks.size(); }

    void beginAttempt() {
        head.reset();
        accepted = false;
        moved = 0;
    }

    core::Status onResponse(const net::Response& response) override {
        head = response;
        if (net::decideAttempt({&response, false, net::FailureKind::None, true}).step == net::AttemptStep::FallBack) {
            rangesRefused = true;
            return core::fail(rangesRefusedError());
        }
        if (response.status != 206)
            return core::fail("download failed: server returned status " + std::to_string(response.status));
        const std::string* contentRange = response.header("content-range");
        const std::string expected = "bytes " + std::to_string(position_) + "-";
        if (!contentRange || !contentRange->starts_with(expected))
            return core::fail("download failed: the server answered another range than the one asked for");
        // A pack of another length than the manifest says is not the pack it
        // names: its chunks would be read at the wrong places, or never come.
        const chunks::PackRef& pack = manifest_.packs[range_.pack];
        const auto slash = contentRange->rfind('/');
        if (slash != std::string::npos && contentRange->substr(slash + 1) != "*" &&
            contentRange->substr(slash + 1) != std::to_string(pack.length))
            return core::fail("download failed: pack " + chunks::packFileName(pack.name) + " is " +
                              contentRange->substr(slash + 1) + " bytes long, the build manifest says " +
                              std::to_string(pack.length));
        accepted = true;
        return {};
    }

    core::Status onBody(std::span<const char> bytes) override {
        // Bytes past the range's end were not asked for: neither used nor counted.
        const auto usable = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), range_.end - position_));
        auto data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        std::size_t left = usable;
        moved += usable;
        received_.fetch_add(usable, std::memory_order_relaxed);
        while (left > 0 && next_ < range_.chunks.size()) {
            const chunks::ChunkEntry& chunk = manifest_.chunks[range_.chunks[next_]];
            if (position_ < chunk.offset) {  // a gap: another build's chunks, or ones already held
                const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.offset - position_));
                data += skip;
                left -= skip;
                position_ += skip;
                continue;
            }
            const std::size_t want = chunk.storedSize - stored_.size();
            const std::size_t take = std::min(left, want);
            stored_.insert(stored_.end(), data, data + take);
            data += take;
            left -= take;
            position_ += take;
            if (stored_.size() < chunk.storedSize) break;
            if (auto kept = keep(range_.chunks[next_], chunk); !kept) return kept;
            stored_.clear();
            ++next_;
        }
        position_ += left;
        report_();
        return {};
    }

    std::optional<net::Response> head;
    bool accepted = false;
    std::uint64_t moved = 0;  // body bytes of the last answer
    bool rangesRefused = false;
    bool storeFailed = false;
    std::vector<std::uint32_t> mismatched;

private:
    core::Status keep(std::uint32_t index, const chunks::ChunkEntry& chunk) {
        auto decoded = decoder_.decode(chunk.codec, stored_, chunk.size, chunk.sha256);
        // Wrong bytes cost this chunk a second fetch; the rest of the range is still used.
        if (!decoded) {
            mismatched.push_back(index);
            return {};
        }
        if (auto put = store_.put(chunk.sha256, *decoded); !put) {
            storeFailed = true;
            return put;
        }
        return {};
    }

    const chunks::BuildManifest& manifest_;
    const chunks::PackRange& range_;
    const FetchedChunks& store_;
    std::atomic<std::uint64_t>& received_;
    const std::function<void()>& report_;
    std::uint64_t position_;
    std::size_t next_ = 0;
    std::vector<std::uint8_t> stored_;  // the stored bytes of the chunk being read
    chunks::ChunkDecoder decoder_;
};

net::AttemptOutcome outcomeOf(const core::Result<net::Response>& answer, net::FailureKind why, PackRangeSink& sink) {
    if (sink.complete() && !sink.storeFailed && !sink.rangesRefused && (answer || sink.accepted))
        return net::AttemptOutcome::success();
    core::Error error = answer ? core::Error("download interrupted: the answer ended early") : answer.error();
    const net::FailureKind failure = sink.storeFailed ? net::FailureKind::Sink : why;
    const net::AttemptEnd end{sink.head ? &*sink.head : nullptr, sink.accepted, failure, true};
    return net::AttemptOutcome::decided(error, net::decideAttempt(end), sink.moved > 0);
}

}  // namespace

core::Result<ChunkFetchResult> fetchChunks(std::stop_token stop, const ChunkFetchRequest& request,
                                           const FetchedChunks& store, const RangeFetchOptions& options,
                                           RangeFailure* why) {
    const chunks::BuildManifest& manifest = *request.manifest;
    ChunkFetchResult result;
    const std::size_t parallel = std::max<std::size_t>(1, options.parallel);
    net::RetryWake ownWake;
    net::RetryWake& wake = options.retryWake ? *options.retryWake : ownWake;
    std::atomic<std::uint64_t> received{0};
    std::mutex reportMutex;
    net::ProgressMeter own;
    net::ProgressMeter& meter = request.meter ? *request.meter : own;  // guarded by reportMutex
    const std::int64_t base = meter.done();
    std::vector<std::int64_t> waits(parallel, 0);  // guarded by reportMutex
    const auto sendReport = [&](bool force) {
        if (!options.onProgress) return;
        std::lock_guard lock(reportMutex);
        const auto now = std::chrono::steady_clock::now();
        meter.count(base + static_cast<std::int64_t>(received.load(std::memory_order_relaxed)) - meter.done(), now);
        const auto reading = force ? std::optional(meter.report(now)) : meter.poll(now);
        if (!reading) return;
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

    std::vector<std::uint32_t> wanted = request.chunks;
    std::uint64_t announced = 0;
    if (!request.meter) meter.begin(std::chrono::steady_clock::now());
    for (int attempt = 0; attempt < 2 && !wanted.empty(); ++attempt) {
        // A second attempt fetches each mismatched chunk on its own.
        const auto planned = packFetchOf(manifest, wanted, [&](const chunks::Digest& d) { return store.holds(d); },
                                         attempt == 0 ? chunks::kRangeMergeGap : 0, parallel);
        announced += planned.bytes;
        if (attempt > 0 || !request.announced) {
            std::lock_guard lock(reportMutex);
            meter.setTotal(meter.total() + static_cast<std::int64_t>(planned.bytes));
        }
        const auto& ranges = planned.ranges;
        std::mutex mutex;
        std::size_t next = 0;                   // guarded
        std::optional<core::Error> failure;     // guarded
        bool refused = false;                   // guarded
        bool storeFailed = false;               // guarded
        std::vector<std::uint32_t> mismatched;  // guarded
        std::stop_source abort;
        std::stop_callback forward(stop, [&abort] { abort.request_stop(); });

        auto worker = [&](std::size_t slot) {
            for (;;) {
                std::size_t k;
                {
                    std::lock_guard lock(mutex);
                    if (failure || next >= ranges.size()) return;
                    k = next++;
                }
                const chunks::PackRange& range = ranges[k];
                const std::string url = request.filesUrl + chunks::packFileName(manifest.packs[range.pack].name);
                PackRangeSink sink(manifest, range, store, received, report);
                auto once = [&]() -> net::AttemptOutcome {
                    net::Request r;
                    r.url = url;
                    r.receiveLimit = options.receiveLimit;
                    r.headers.emplace_back(
                        "Range", "bytes=" + std::to_string(sink.resumeAt()) + "-" + std::to_string(range.end - 1));
                    sink.beginAttempt();
                    net::FailureKind kind = net::FailureKind::None;
                    auto answer = net::perform(r, sink, abort.get_token(), &kind);
                    return outcomeOf(answer, kind, sink);
                };
                core::Status ended = net::retryTransfer(abort.get_token(), wake, once,
                                                        [&](std::int64_t left) { waiting(slot, left); });
                std::lock_guard lock(mutex);
                mismatched.insert(mismatched.end(), sink.mismatched.begin(), sink.mismatched.end());
                if (!ended && !failure) {
                    refused = sink.rangesRefused;
                    storeFailed = sink.storeFailed;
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
            if (why) *why = storeFailed ? RangeFailure::Staging : RangeFailure::Transfer;
            if (refused) return core::fail(rangesRefusedError());
            return core::fail(*failure);
        }
        wanted = std::move(mismatched);
        if (attempt == 1 && !wanted.empty()) {
            const std::string file = request.fileOf ? request.fileOf(wanted.front()) : std::string();
            return core::fail("\"" + file + "\": the downloaded bytes do not match the build manifest, twice");
        }
    }
    result.bytesFetched = received.load();
    // Nothing announced (every chunk already held): no transfer to tell of.
    if (announced > 0) sendReport(true);
    return result;
}

}  // namespace updater
