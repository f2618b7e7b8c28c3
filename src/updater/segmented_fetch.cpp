#include "updater/segmented_fetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/file_sync.hpp"
#include "net/http_client.hpp"
#include "net/progress_meter.hpp"
#include "net/resume_check.hpp"
#include "updater/digest.hpp"
#include "updater/file_ops.hpp"
#include "updater/segment_record.hpp"

namespace updater {
namespace {

using Clock = std::chrono::steady_clock;

// Taking over half of another connection's piece is worth a request (a
// round trip to a distant server) only when each half is at least this.
constexpr std::int64_t kSmallestSplit = 4 << 20;
// Pieces are never smaller than this, however little is missing.
constexpr std::int64_t kSmallestPiece = 1 << 20;

// The total of a "Content-Range: bytes 0-99/200", when it names one.
std::optional<std::int64_t> contentRangeTotal(const net::Response& response) {
    const std::string* value = response.header("content-range");
    if (!value) return std::nullopt;
    const auto slash = value->rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    std::int64_t total = 0;
    const char* end = value->data() + value->size();
    auto [stop, ec] = std::from_chars(value->data() + slash + 1, end, total);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return total;
}

core::Status writeAt(int fd, std::span<const char> bytes, std::int64_t offset, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return core::fail(systemError("write", path));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += n;
    }
    return {};
}

// "downloading" records for all connections together, over every pass: the
// speed counts the bytes fetched since the first.
class Reporter {
public:
    Reporter(std::int64_t size, ProgressCallback onProgress) : meter_(size), onProgress_(std::move(onProgress)) {
        meter_.begin(Clock::now());
    }

    void resume() {
        std::lock_guard lock(mutex_);
        meter_.resume(Clock::now());
    }

    // `bytes` more written, and `held` in the partial file with them.
    void moved(std::int64_t bytes, std::int64_t held) {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        meter_.count(bytes, now);
        meter_.setDone(held);
        const auto reading = meter_.poll(now);
        if (reading && onProgress_) onProgress_(progressRecord("downloading", *reading));
    }

    void waiting(std::int64_t held, std::int64_t secondsLeft) {
        std::lock_guard lock(mutex_);
        meter_.setDone(held);
        if (onProgress_) onProgress_(progressRecord("downloading", meter_.waiting(), secondsLeft));
    }

private:
    std::mutex mutex_;
    net::ProgressMeter meter_;  // guarded
    ProgressCallback onProgress_;
};

// How a pass over the missing bytes ended.
enum class PassEnd {
    Complete,
    RangesRefused,  // a range was answered with the whole file
    Changed,        // an answer belongs to another file: start over from zero
    Failed,         // for good
    Canceled,
};

// One go at the missing bytes with a few connections. Each connection takes
// the first piece nobody holds (or, when none is left, the back half of the
// largest piece under way) until nothing is missing.
class Pass {
public:
    Pass(const SegmentedTarget& target, const SegmentedOptions& options, net::RateLimiter* limit,
         net::RetryWake& wake, Reporter& reporter, std::stop_token stop)
        : target_(target),
          options_(options),
          limit_(limit),
          wake_(wake),
          reporter_(reporter),
          stop_(stop),
          forward_(stop, [this] { abort_.request_stop(); }),
          claims_(std::max<std::size_t>(1, options.connections)),
          retryIn_(claims_.size(), 0) {
        for (std::size_t i = 0; i < claims_.size(); ++i) caches_.push_back(std::make_unique<net::ConnectionCache>());
    }

    PassEnd run();
    const core::Error& error() const { return error_; }
    bool received() const { return received_; }
    std::optional<core::Result<std::string>> takeDigest() { return std::move(digest_); }

private:
    struct Claim {
        bool active = false;
        std::int64_t pos = 0;      // the next byte this connection writes
        std::int64_t writing = 0;  // bytes from pos being written right now
        std::int64_t end = 0;      // exclusive; lowered when another connection takes over the back half
    };
    struct Piece {
        std::int64_t begin = 0, end = 0;
    };

    class PieceSink : public net::ResponseSink {
    public:
        enum class Phase { Waiting, Rejected, Receiving };
        PieceSink(Pass& pass, std::size_t connection, std::int64_t begin, std::int64_t end)
            : pass_(pass), connection_(connection), begin_(begin), end_(end) {}
        core::Status onResponse(const net::Response& response) override;
        core::Status onBody(std::span<const char> bytes) override;

        Phase phase = Phase::Waiting;
        std::optional<net::Response> head;
        bool reachedEnd = false;
        std::int64_t written = 0;

    private:
        Pass& pass_;
        std::size_t connection_;
        std::int64_t begin_;
        std::int64_t end_;  // as asked for
    };

    core::Status open();
    void connection(std::size_t index);
    std::optional<Piece> take(std::size_t index);
    net::AttemptOutcome fetch(std::size_t index, Piece piece);
    core::Status acceptAnswer(const net::Response& response, std::int64_t begin);
    core::Status write(std::size_t index, std::span<const char> bytes, std::int64_t askedEnd, bool& reachedEnd,
                       std::int64_t& written);
    void onWait(std::size_t index, std::int64_t secondsLeft);
    void keepRecord(std::stop_token stop);
    void checkpoint();
    void end(PassEnd why, core::Error error);

    const SegmentedTarget& target_;
    const SegmentedOptions& options_;
    net::RateLimiter* limit_;
    net::RetryWake& wake_;
    Reporter& reporter_;
    std::stop_token stop_;
    std::stop_source abort_;  // ends every connection: the caller's stop, or one connection's failure
    std::stop_callback<std::function<void()>> forward_;
    FileDescriptor file_;
    std::optional<FollowingHasher> hasher_;
    std::optional<core::Result<std::string>> digest_;
    std::int64_t pieceBytes_ = 0;
    // One per connection: its next piece goes over the same connection.
    std::vector<std::unique_ptr<net::ConnectionCache>> caches_;

    std::mutex mutex_;
    std::condition_variable_any changed_;
    ByteSpans held_;                        // guarded
    std::vector<Claim> claims_;             // guarded
    std::vector<std::int64_t> retryIn_;     // guarded: each connection's wait, 0 when not waiting
    int transferring_ = 0;                  // guarded: connections in an exchange
    std::string url_;                       // guarded
    std::optional<std::string> validator_;  // guarded
    bool opened_ = false;                   // guarded: the first answer has come
    bool recordStale_ = false;              // guarded: held_ has grown since the last record
    bool pieceCompleted_ = false;           // guarded: record now rather than at the next tick
    std::optional<PassEnd> ended_;          // guarded: why the connections were told to stop
    core::Error error_;                     // guarded
    bool received_ = false;                 // guarded
};

core::Status Pass::open() {
    const std::string& path = target_.partialFile;
    held_ = heldBytes(path, target_.size);
    if (held_.total() > 0) {
        validator_ = net::readValidator(path + ".validator");
        // Without a validator the server cannot tell us whether its file is
        // still the one we hold pieces of; only a digest would catch a splice.
        if (!validator_ && !target_.verify) held_ = ByteSpans();
    }
    if (held_.total() == 0) {
        validator_.reset();
        // The empty record comes first: the new file's holes are never taken for data.
        if (auto recorded = writeSegmentRecord(path, target_.size, held_); !recorded) return recorded;
        file_ = FileDescriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    } else {
        // A plain prefix gets its record before anything is written past it.
        if (!pathExists(segmentRecordPath(path))) {
            if (auto recorded = writeSegmentRecord(path, target_.size, held_); !recorded) return recorded;
        }
        file_ = FileDescriptor(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    }
    if (!file_) return core::fail(systemError("open", path));
    return {};
}

PassEnd Pass::run() {
    if (auto opened = open(); !opened) {
        error_ = opened.error();
        return PassEnd::Failed;
    }
    if (target_.verify) hasher_.emplace(target_.partialFile, held_.prefix());
    url_ = target_.url;
    const std::int64_t missing = target_.size - held_.total();
    const auto connections = static_cast<std::int64_t>(claims_.size());
    pieceBytes_ = std::clamp((missing + connections - 1) / connections, kSmallestPiece,
                             std::max(kSmallestPiece, options_.pieceBytes));

    if (missing > 0) {
        reporter_.resume();
        std::jthread keeper([this](std::stop_token stop) { keepRecord(stop); });
        {
            std::vector<std::jthread> workers;
            for (std::size_t i = 0; i < claims_.size(); ++i) workers.emplace_back([this, i] { connection(i); });
        }
        keeper.request_stop();
        keeper.join();
        checkpoint();
    }

    std::lock_guard lock(mutex_);
    if (stop_.stop_requested()) return PassEnd::Canceled;
    if (ended_) return *ended_;
    if (held_.total() < target_.size) {
        // Every connection ended without taking the rest: cannot happen
        // unless a connection gave up, which sets ended_.
        error_ = core::Error("download interrupted: pieces of the archive are still missing");
        return PassEnd::Failed;
    }
    if (hasher_) {
        hasher_->advance(held_.prefix());
        digest_ = hasher_->finish();
    }
    return PassEnd::Complete;
}

void Pass::end(PassEnd why, core::Error error) {
    {
        std::lock_guard lock(mutex_);
        if (!ended_) {
            ended_ = why;
            error_ = std::move(error);
        }
    }
    abort_.request_stop();
    changed_.notify_all();
}

void Pass::connection(std::size_t index) {
    const std::stop_token abort = abort_.get_token();
    auto attempt = [&]() -> net::AttemptOutcome {
        for (;;) {
            std::optional<Piece> piece;
            {
                std::unique_lock lock(mutex_);
                // The first answer tells the others where to go (after
                // redirects) and which file to ask for.
                if (index > 0) changed_.wait(lock, abort, [&] { return opened_ || ended_.has_value(); });
                piece = take(index);
            }
            if (!piece) return net::AttemptOutcome::success();
            auto outcome = fetch(index, *piece);
            if (!outcome.status) return outcome;
        }
    };
    auto waited = net::retryTransfer(abort, wake_, attempt,
                                     [&](std::int64_t secondsLeft) { onWait(index, secondsLeft); });
    // Stopped because of another connection (or the caller): that one tells why.
    if (!waited && !abort.stop_requested()) end(PassEnd::Failed, waited.error());
}

std::optional<Pass::Piece> Pass::take(std::size_t index) {
    if (ended_ || abort_.stop_requested()) return std::nullopt;
    ByteSpans taken = held_;
    for (const auto& c : claims_)
        if (c.active) taken.add(c.pos, c.end);
    const auto free = taken.missing(target_.size);
    Claim& mine = claims_[index];
    if (!free.empty()) {
        const ByteSpan first = free.front();
        mine = Claim{true, first.begin, 0, std::min(first.end, first.begin + pieceBytes_)};
        return Piece{mine.pos, mine.end};
    }
    // Nothing is free: the back half of the piece with the most still to come.
    Claim* largest = nullptr;
    auto left = [](const Claim& c) { return c.end - (c.pos + c.writing); };
    for (auto& c : claims_)
        if (c.active && (!largest || left(c) > left(*largest))) largest = &c;
    if (!largest || left(*largest) < 2 * kSmallestSplit) return std::nullopt;
    const std::int64_t middle = largest->end - left(*largest) / 2;
    mine = Claim{true, middle, 0, largest->end};
    largest->end = middle;
    return Piece{mine.pos, mine.end};
}

net::AttemptOutcome Pass::fetch(std::size_t index, Piece piece) {
    net::Request request;
    {
        std::lock_guard lock(mutex_);
        request.url = url_;
        if (validator_) request.headers.emplace_back("If-Range", *validator_);
        ++transferring_;
        retryIn_[index] = 0;
    }
    request.headers.emplace_back("Range", "bytes=" + std::to_string(piece.begin) + "-" + std::to_string(piece.end - 1));
    request.receiveLimit = limit_;
    request.connections = caches_[index].get();

    PieceSink sink(*this, index, piece.begin, piece.end);
    net::FailureKind why = net::FailureKind::None;
    auto answer = net::perform(request, sink, abort_.get_token(), &why);
    {
        std::lock_guard lock(mutex_);
        --transferring_;
        claims_[index].active = false;  // what is left of it is free for any connection
        pieceCompleted_ = pieceCompleted_ || sink.reachedEnd;
    }
    changed_.notify_all();

    if (sink.reachedEnd) return net::AttemptOutcome::success();
    const bool progressed = sink.written > 0;
    net::AttemptEnd ended{sink.head ? &*sink.head : nullptr, sink.phase == PieceSink::Phase::Receiving, why, true};
    if (answer) {
        // A server may answer a shorter range than asked; the rest is taken
        // again. An answer with nothing in it is worth a retry, not a loop.
        if (sink.written > 0) return net::AttemptOutcome::success();
        ended.taken = true;
        return net::AttemptOutcome::decided(
            core::Error("download interrupted: the answer held none of the bytes asked for"),
            net::decideAttempt(ended), progressed);
    }
    core::Error error;
    switch (sink.phase) {
        case PieceSink::Phase::Waiting: error = core::Error::wrap("download request failed", answer.error()); break;
        // A whole archive in answer has ended the pass already (falling back
        // to a single stream); any other refusal by its status.
        case PieceSink::Phase::Rejected: error = answer.error(); break;
        case PieceSink::Phase::Receiving: error = core::Error::wrap("download interrupted", answer.error()); break;
    }
    return net::AttemptOutcome::decided(error, net::decideAttempt(ended), progressed);
}

core::Status Pass::PieceSink::onResponse(const net::Response& response) {
    head = response;
    if (response.status == 206) {
        if (auto accepted = pass_.acceptAnswer(response, begin_); !accepted) {
            phase = Phase::Rejected;
            return accepted;
        }
        phase = Phase::Receiving;
        return {};
    }
    phase = Phase::Rejected;
    if (net::decideAttempt({&response, false, net::FailureKind::None, true}).step == net::AttemptStep::FallBack) {
        const core::Error refused("the server answered a range with the whole archive", core::ErrorKind::RangesRefused);
        pass_.end(PassEnd::RangesRefused, refused);
        return core::fail(refused);
    }
    return core::fail("download failed: server returned status " + std::to_string(response.status));
}

core::Status Pass::PieceSink::onBody(std::span<const char> bytes) {
    return pass_.write(connection_, bytes, end_, reachedEnd, written);
}

core::Status Pass::acceptAnswer(const net::Response& response, std::int64_t begin) {
    std::unique_lock lock(mutex_);
    if (auto mismatch = net::resumeMismatch(response, begin, validator_)) {
        // Writing it would splice two different files together.
        auto error = core::Error("download failed: " + *mismatch);
        lock.unlock();
        end(PassEnd::Changed, error);
        return core::fail(error);
    }
    if (const auto total = contentRangeTotal(response); total && *total != target_.size) {
        auto error = core::Error("download failed: the server's archive has " + std::to_string(*total) +
                                 " bytes, the build " + std::to_string(target_.size));
        lock.unlock();
        end(PassEnd::Failed, error);
        return core::fail(error);
    }
    if (opened_) return {};
    opened_ = true;
    if (!response.effectiveUrl.empty()) url_ = response.effectiveUrl;
    if (!validator_) {
        // Kept before the first byte is written, so a resume asks for exactly this file again.
        const std::string path = target_.partialFile + ".validator";
        validator_ = net::validatorOf(response);
        core::Status kept;
        if (validator_) {
            kept = net::writeValidator(path, *validator_);
        } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            kept = core::fail(systemError("remove", path));
        }
        if (!kept) {
            lock.unlock();
            end(PassEnd::Failed, kept.error());
            return kept;
        }
    }
    lock.unlock();
    changed_.notify_all();
    return {};
}

core::Status Pass::write(std::size_t index, std::span<const char> bytes, std::int64_t askedEnd, bool& reachedEnd,
                         std::int64_t& written) {
    std::int64_t at = 0, n = 0, end = 0;
    {
        std::lock_guard lock(mutex_);
        Claim& mine = claims_[index];
        at = mine.pos;
        n = std::min<std::int64_t>(static_cast<std::int64_t>(bytes.size()), mine.end - mine.pos);
        mine.writing = n;
    }
    if (n > 0) {
        if (auto stored = writeAt(file_.get(), bytes.first(static_cast<std::size_t>(n)), at, target_.partialFile);
            !stored) {
            std::lock_guard lock(mutex_);
            claims_[index].writing = 0;
            return stored;
        }
    }
    std::int64_t held = 0;
    {
        std::lock_guard lock(mutex_);
        Claim& mine = claims_[index];
        mine.writing = 0;
        mine.pos += n;
        held_.add(at, at + n);
        recordStale_ = true;
        received_ = true;
        held = held_.total();
        // Under the lock: the follower must see the prefix only grow.
        if (hasher_) hasher_->advance(held_.prefix());
        reachedEnd = mine.pos >= mine.end;
        end = mine.end;
        pieceCompleted_ = pieceCompleted_ || reachedEnd;
    }
    written += n;
    if (reachedEnd) changed_.notify_all();
    reporter_.moved(n, held);
    // The rest of this answer belongs to another connection now (or to
    // nobody): the connection goes. An answer that ends where it was asked
    // to lets its connection serve the next piece.
    if (n < static_cast<std::int64_t>(bytes.size()) || (reachedEnd && end < askedEnd))
        return core::fail(core::Error("piece complete", core::ErrorKind::AnswerRead));
    return {};
}

void Pass::onWait(std::size_t index, std::int64_t secondsLeft) {
    std::int64_t soonest = 0, held = 0;
    {
        std::lock_guard lock(mutex_);
        retryIn_[index] = secondsLeft;
        // While other connections move bytes, the transfer is not waiting.
        if (transferring_ > 0) return;
        for (auto s : retryIn_)
            if (s > 0 && (soonest == 0 || s < soonest)) soonest = s;
        held = held_.total();
    }
    reporter_.waiting(held, soonest);
}

void Pass::keepRecord(std::stop_token stop) {
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, stop, options_.recordEvery, [&] { return pieceCompleted_; });
            pieceCompleted_ = false;
        }
        checkpoint();
    }
}

void Pass::checkpoint() {
    ByteSpans snapshot;
    {
        std::lock_guard lock(mutex_);
        if (!recordStale_) return;
        snapshot = held_;
        recordStale_ = false;
    }
    // The bytes reach the disk before the record that names them. A record
    // that cannot be written leaves the older one, which still tells the truth.
    if (core::syncData(file_.get()) != 0) {
        std::lock_guard lock(mutex_);
        recordStale_ = true;
        return;
    }
    if (!writeSegmentRecord(target_.partialFile, target_.size, snapshot)) {
        std::lock_guard lock(mutex_);
        recordStale_ = true;
    }
}

}  // namespace

core::Result<SegmentedResult> fetchSegmented(std::stop_token stop, const SegmentedTarget& target,
                                             net::RateLimiter* limit, net::RetryWake& wake,
                                             const ProgressCallback& onProgress, const SegmentedOptions& options) {
    Reporter reporter(target.size, onProgress);
    SegmentedResult result;
    bool received = false;
    auto attempt = [&]() -> net::AttemptOutcome {
        Pass pass(target, options, limit, wake, reporter, stop);
        const PassEnd ended = pass.run();
        received = received || pass.received();
        switch (ended) {
            case PassEnd::Complete:
                result.digest = pass.takeDigest();
                return net::AttemptOutcome::success();
            case PassEnd::RangesRefused:
                result.rangesRefused = true;
                return net::AttemptOutcome::success();
            case PassEnd::Changed: {
                // The next try starts the file over instead.
                discardPartial(target.partialFile);
                net::AttemptOutcome outcome;
                outcome.status = core::fail(pass.error());
                outcome.transient = true;
                return outcome;
            }
            case PassEnd::Canceled:
                return net::AttemptOutcome::permanent(core::canceled());
            case PassEnd::Failed:
                break;
        }
        return net::AttemptOutcome::permanent(pass.error());
    };
    auto waiting = [&](std::int64_t secondsLeft) {
        reporter.waiting(heldBytes(target.partialFile, target.size).total(), secondsLeft);
    };
    auto moved = net::retryTransfer(stop, wake, attempt, waiting);
    if (!moved) {
        if (core::canceledWithoutContext(moved.error()))
            return core::wrapped(received ? "download interrupted" : "download request failed", moved.error());
        return core::fail(moved.error());
    }
    return result;
}

}  // namespace updater
