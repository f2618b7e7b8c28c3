#include "updater/single_stream_fetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "net/http_client.hpp"
#include "net/progress_meter.hpp"
#include "net/resume_check.hpp"
#include "updater/digest.hpp"
#include "updater/file_ops.hpp"
#include "updater/segment_record.hpp"
#include "updater/updater.hpp"

namespace updater {
namespace {

// Receives the build download answer into the partial file.
class PartialFileSink : public net::ResponseSink {
public:
    enum class Phase { Waiting, Rejected, Receiving };

    struct Target {
        std::string path;           // the partial file
        std::string validatorPath;  // the validator kept beside it
        std::int64_t offset = 0;    // bytes already there, when resuming
        std::optional<std::string> validator;  // what they were fetched under
        std::int64_t total = 0;
        bool verify = false;
    };

    PartialFileSink(Target target, ProgressCallback onProgress, net::ProgressMeter& meter)
        : target_(std::move(target)), onProgress_(std::move(onProgress)), meter_(meter) {}

    core::Status onResponse(const net::Response& response) override {
        head = response;
        std::int64_t start = 0;
        int flags = 0;
        if (response.status == 206 && target_.offset > 0) {
            if (auto mismatch = net::resumeMismatch(response, target_.offset, target_.validator)) {
                // Appending would splice two different files together.
                phase = Phase::Rejected;
                spliceRefused = true;
                return core::fail("download failed: " + *mismatch);
            }
            // Appending to what is already there; the file must still exist.
            flags = O_WRONLY | O_APPEND;
            start = target_.offset;
        } else if (response.status == 200 || response.status == 206) {
            // A whole archive from byte 0: a first transfer, a server that
            // ignored our range, or one whose file changed (If-Range).
            flags = O_RDWR | O_CREAT | O_TRUNC;
            if (auto st = keepValidator(response); !st) {
                phase = Phase::Rejected;
                return st;
            }
        } else {
            phase = Phase::Rejected;
            return core::fail("download failed: server returned status " + std::to_string(response.status));
        }
        file_ = FileDescriptor(::open(target_.path.c_str(), flags | O_CLOEXEC, 0666));
        if (!file_) {
            phase = Phase::Rejected;
            return core::fail(systemError("open", target_.path));
        }
        // The digest is taken while the file is written, from its first byte
        // (resumed bytes included), so verifying needs no second pass.
        if (target_.verify) hasher_.emplace(target_.path, start);
        writer_.emplace(file_.get(), target_.path, start, target_.total, onProgress_, SteadyClock::now, &meter_);
        phase = Phase::Receiving;
        return {};
    }

    core::Status onBody(std::span<const char> bytes) override {
        auto n = writer_->Write(bytes);
        if (!n) return core::fail(n.error());
        if (hasher_) hasher_->advance(writer_->written());
        received += static_cast<std::int64_t>(*n);
        return {};
    }

    void close() { file_.reset(); }

    // The digest of the whole file, when it was followed during the transfer.
    std::optional<core::Result<std::string>> digest() {
        if (!hasher_) return std::nullopt;
        return hasher_->finish();
    }

    Phase phase = Phase::Waiting;
    std::optional<net::Response> head;
    bool spliceRefused = false;
    std::int64_t received = 0;  // bytes of this answer written

private:
    // The validator of a fresh start goes beside the partial file before its
    // first byte, so a later resume can ask for exactly this file again.
    core::Status keepValidator(const net::Response& response) {
        if (const auto validator = net::validatorOf(response)) return net::writeValidator(target_.validatorPath, *validator);
        if (::unlink(target_.validatorPath.c_str()) != 0 && errno != ENOENT)
            return core::fail(systemError("remove", target_.validatorPath));
        return {};
    }

    Target target_;
    ProgressCallback onProgress_;
    net::ProgressMeter& meter_;
    FileDescriptor file_;
    std::optional<progressWriter> writer_;
    std::optional<FollowingHasher> hasher_;  // after writer_: stops reading before the file goes
};

}  // namespace

core::Result<SingleStreamResult> fetchSingleStream(std::stop_token stop, const SegmentedTarget& target,
                                                   net::RateLimiter* limit, net::RetryWake& wake,
                                                   const ProgressCallback& onProgress) {
    const std::string& url = target.url;
    const std::string& partialFile = target.partialFile;
    const std::int64_t size = target.size;
    const bool verify = target.verify;
    SingleStreamResult result;

    // A single stream appends to a plain prefix.
    if (auto settled = settleToPrefix(partialFile, size); !settled) return core::wrapped("download failed", settled.error());

    const std::string validatorPath = partialFile + ".validator";
    net::ProgressMeter meter(size);
    auto attempt = [&]() -> net::AttemptOutcome {
        result.digest.reset();
        std::int64_t offset = fileSize(partialFile).value_or(0);
        // A partial file that already holds the whole archive needs no
        // transfer: a range from its end could only be answered with 416.
        if (size > 0 && offset >= size) return net::AttemptOutcome::success();

        std::optional<std::string> validator = offset > 0 ? net::readValidator(validatorPath) : std::nullopt;
        // Without a validator the server cannot tell us whether the file is
        // still the one we have the head of; only a digest would catch a
        // splice then, so without one the transfer starts over.
        if (offset > 0 && !validator && !verify) offset = 0;

        net::Request request;
        request.url = url;
        request.receiveLimit = limit;
        if (offset > 0) {
            request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
            if (validator) request.headers.emplace_back("If-Range", *validator);
        }

        PartialFileSink sink({partialFile, validatorPath, offset, validator, size, verify}, onProgress, meter);
        meter.resume(SteadyClock::now());
        net::FailureKind why = net::FailureKind::None;
        auto answer = net::perform(request, sink, stop, &why);
        sink.close();
        if (answer) {
            result.digest = sink.digest();
            return net::AttemptOutcome::success();
        }

        const bool progressed = sink.received > 0;
        core::Error error;
        switch (sink.phase) {
            case PartialFileSink::Phase::Waiting:
                error = core::Error::wrap("download request failed", answer.error());
                break;
            case PartialFileSink::Phase::Rejected:
                error = answer.error();
                if (sink.spliceRefused) {
                    // The next try starts the file over instead.
                    ::unlink(partialFile.c_str());
                    ::unlink(validatorPath.c_str());
                    return net::AttemptOutcome::decided(error, {net::AttemptStep::Retry, std::nullopt}, progressed);
                }
                break;
            case PartialFileSink::Phase::Receiving:
                error = core::Error::wrap("download interrupted", answer.error());
                break;
        }
        // A whole archive in answer to a range is taken (from byte 0), so
        // ranges are never required here.
        const net::AttemptEnd ended{sink.head ? &*sink.head : nullptr,
                                    sink.phase == PartialFileSink::Phase::Receiving, why, false};
        return net::AttemptOutcome::decided(error, net::decideAttempt(ended), progressed);
    };
    auto waiting = [&](std::int64_t secondsLeft) {
        meter.setDone(fileSize(partialFile).value_or(0));
        if (onProgress) onProgress(progressRecord("downloading", meter.waiting(), secondsLeft));
    };
    auto moved = net::retryTransfer(stop, wake, attempt, waiting);
    if (!moved && core::canceledWithoutContext(moved.error())) return core::wrapped("download interrupted", moved.error());
    if (!moved) return core::fail(moved.error());
    return result;

}

}  // namespace updater
