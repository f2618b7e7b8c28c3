#include "updater/chunk_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "chunks/chunk_codec.hpp"
#include "chunks/pack.hpp"
#include "net/http_client.hpp"
#include "net/progress_meter.hpp"
#include "updater/chunk_plan.hpp"
#include "updater/range_progress.hpp"
#include "updater/range_workers.hpp"

namespace updater {
namespace {

// Routes the bodies of the answers for one pack range to the chunks it
// holds. It outlives a broken answer: the next request asks for the range
// from the first byte not yet taken, and the chunk being read takes up the
// bytes where they stopped.
class PackRangeSink : public RangeSink {
public:
    PackRangeSink(const chunks::BuildManifest& manifest, const chunks::PackRange& range, const FetchedChunks& store,
                  std::atomic<std::uint64_t>& received, const std::function<void()>& report)
        : RangeSink(range.begin, range.end - 1), manifest_(manifest), range_(range), store_(store),
          received_(received), report_(report) {}

    bool complete() const { return position_ >= range_.end && next_ >= range_.chunks.size(); }

    core::Status onResponse(const net::Response& response) override {
        if (auto asked = checkAnswer(response); !asked) return asked;
        const std::string& contentRange = *response.header("content-range");
        // A pack of another length than the manifest says is not the pack it
        // names: its chunks would be read at the wrong places, or never come.
        const chunks::PackRef& pack = manifest_.packs[range_.pack];
        const auto slash = contentRange.rfind('/');
        if (slash != std::string::npos && contentRange.substr(slash + 1) != "*" &&
            contentRange.substr(slash + 1) != std::to_string(pack.length))
            return core::fail("download failed: pack " + chunks::packFileName(pack.name) + " is " +
                              contentRange.substr(slash + 1) + " bytes long, the build manifest says " +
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

    std::vector<std::uint32_t> mismatched;

    net::AttemptOutcome outcomeOf(const core::Result<net::Response>& answer, net::FailureKind why) override {
        if (complete() && !keepFailed && !rangesRefused && (answer || accepted)) return net::AttemptOutcome::success();
        core::Error error = answer ? core::Error("download interrupted: the answer ended early") : answer.error();
        const net::FailureKind failure = keepFailed ? net::FailureKind::Sink : why;
        const net::AttemptEnd end{head ? &*head : nullptr, accepted, failure, true};
        return net::AttemptOutcome::decided(error, net::decideAttempt(end), moved > 0);
    }

private:
    core::Status keep(std::uint32_t index, const chunks::ChunkEntry& chunk) {
        auto decoded = decoder_.decode(chunk.codec, stored_, chunk.size, chunk.sha256);
        // Wrong bytes cost this chunk a second fetch; the rest of the range is still used.
        if (!decoded) {
            mismatched.push_back(index);
            return {};
        }
        if (auto put = store_.put(chunk.sha256, *decoded); !put) {
            keepFailed = true;
            return put;
        }
        return {};
    }

    const chunks::BuildManifest& manifest_;
    const chunks::PackRange& range_;
    const FetchedChunks& store_;
    std::atomic<std::uint64_t>& received_;
    const std::function<void()>& report_;
    std::size_t next_ = 0;
    std::vector<std::uint8_t> stored_;  // the stored bytes of the chunk being read
    chunks::ChunkDecoder decoder_;
};

}  // namespace

core::Result<ChunkFetchResult> fetchChunks(std::stop_token stop, const ChunkFetchRequest& request,
                                           const FetchedChunks& store, const RangeFetchOptions& options,
                                           RangeFailure* why) {
    const chunks::BuildManifest& manifest = *request.manifest;
    const std::size_t parallel = std::max<std::size_t>(1, options.parallel);
    std::atomic<std::uint64_t> received{0};
    net::ProgressMeter own;
    net::ProgressMeter& meter = request.meter ? *request.meter : own;
    RangeProgress progress(options.onProgress, meter, received, parallel);
    if (!request.meter) meter.begin(std::chrono::steady_clock::now());

    std::uint64_t announced = 0;
    const auto round = [&](const std::vector<std::uint32_t>& wanted, bool again,
                           std::vector<std::uint32_t>& mismatched) {
        // A second round fetches each mismatched chunk on its own.
        const auto planned = packFetchOf(manifest, wanted, [&](const chunks::Digest& d) { return store.holds(d); },
                                         again ? 0 : chunks::kRangeMergeGap, parallel);
        announced += planned.bytes;
        if (again || !request.announced) progress.announce(planned.bytes);
        std::mutex mutex;
        return fetchRanges(stop, planned.ranges.size(), [&](std::size_t k, const RangeTransfer& transfer) {
            const chunks::PackRange& range = planned.ranges[k];
            const std::string url = request.filesUrl + chunks::packFileName(manifest.packs[range.pack].name);
            PackRangeSink sink(manifest, range, store, received, progress.tick());
            transfer({.url = [&] { return url; }, .answered = {}}, sink);
            std::lock_guard lock(mutex);
            mismatched.insert(mismatched.end(), sink.mismatched.begin(), sink.mismatched.end());
        }, options, progress, why);
    };
    const auto wrongTwice = [&](std::uint32_t chunk) {
        return wrongTwiceError(request.fileOf ? request.fileOf(chunk) : std::string(), "build manifest");
    };
    if (auto fetched = inTwoRounds(request.chunks, round, wrongTwice); !fetched) return core::fail(fetched.error());
    ChunkFetchResult result;
    result.bytesFetched = received.load();
    // Nothing announced (every chunk already held): no transfer to tell of.
    if (announced > 0) progress.report(true);
    return result;
}

}  // namespace updater
