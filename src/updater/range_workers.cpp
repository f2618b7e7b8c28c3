#include "updater/range_workers.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "updater/range_progress.hpp"

namespace updater {

core::Status RangeSink::checkAnswer(const net::Response& response) {
    head = response;
    if (net::decideAttempt({&response, false, net::FailureKind::None, true}).step == net::AttemptStep::FallBack) {
        rangesRefused = true;
        return core::fail(rangesRefusedError());
    }
    if (response.status != 206)
        return core::fail("download failed: server returned status " + std::to_string(response.status));
    const std::string* contentRange = response.header("content-range");
    const std::string expected = "bytes " + std::to_string(resumeAt()) + "-";
    if (!contentRange || !contentRange->starts_with(expected))
        return core::fail("download failed: the server answered another range than the one asked for");
    return {};
}

core::Status fetchRanges(std::stop_token stop, std::size_t count, const RangeJob& job,
                         const RangeFetchOptions& options, RangeProgress& progress, RangeFailure* why) {
    const std::size_t parallel = std::max<std::size_t>(1, options.parallel);
    net::RetryWake ownWake;
    net::RetryWake& wake = options.retryWake ? *options.retryWake : ownWake;
    std::mutex mutex;
    std::size_t next = 0;                // guarded
    std::optional<core::Error> failure;  // guarded
    bool refused = false;                // guarded
    bool keepFailed = false;             // guarded
    std::stop_source abort;
    std::stop_callback forward(stop, [&abort] { abort.request_stop(); });

    auto worker = [&](std::size_t slot) {
        const RangeTransfer transfer = [&](const RangeSource& source, RangeSink& sink) {
            auto once = [&]() -> net::AttemptOutcome {
                net::Request request;
                request.url = source.url();
                request.receiveLimit = options.receiveLimit;
                request.headers.emplace_back(
                    "Range", "bytes=" + std::to_string(sink.resumeAt()) + "-" + std::to_string(sink.lastByte()));
                sink.beginAttempt();
                net::FailureKind kind = net::FailureKind::None;
                auto answer = net::perform(request, sink, abort.get_token(), &kind);
                if (answer && source.answered) source.answered(*answer);
                return sink.outcomeOf(answer, kind);
            };
            core::Status ended = net::retryTransfer(abort.get_token(), wake, once,
                                                    [&](std::int64_t left) { progress.waiting(slot, left); });
            std::lock_guard lock(mutex);
            if (!ended && !failure) {
                refused = sink.rangesRefused;
                keepFailed = sink.keepFailed;
                failure = ended.error();
                abort.request_stop();
            }
        };
        for (;;) {
            std::size_t k;
            {
                std::lock_guard lock(mutex);
                if (failure || next >= count) return;
                k = next++;
            }
            job(k, transfer);
        }
    };
    {
        std::vector<std::jthread> pool;
        for (std::size_t i = 0; i < std::min(parallel, count); ++i) pool.emplace_back(worker, i);
    }
    if (stop.stop_requested()) return core::fail(core::canceled());
    if (failure) {
        if (why) *why = keepFailed ? RangeFailure::Staging : RangeFailure::Transfer;
        if (refused) return core::fail(rangesRefusedError());
        return core::fail(*failure);
    }
    return {};
}

core::Error wrongTwiceError(const std::string& name, const std::string& reference) {
    return core::Error("\"" + name + "\": the downloaded bytes do not match the " + reference + ", twice");
}

}  // namespace updater
