#include "updater/file_ops.hpp"
#include "updater/updater.hpp"

namespace updater {

progressWriter::progressWriter(int fd, std::string path, std::int64_t written, std::int64_t total,
                               ProgressCallback onProgress, ClockFunction now, net::RateAverage* average)
    : output_(fd),
      path_(std::move(path)),
      written_(written),
      total_(total),
      onProgress_(std::move(onProgress)),
      now_(std::move(now)),
      startTime_(now_()),
      startWritten_(written),
      average_(average) {}

core::Result<std::size_t> progressWriter::Write(std::span<const char> chunk) {
    std::size_t accepted = 0;
    auto status = writeAll(output_, chunk, path_, accepted);
    written_ += static_cast<std::int64_t>(accepted);
    const auto now = now_();
    if (average_) average_->add(static_cast<std::int64_t>(accepted), now);
    report(now);
    if (!status) return core::fail(status.error());
    return accepted;
}

void progressWriter::report(SteadyClock::time_point now) {
    if (now - lastEmit_ <= std::chrono::milliseconds(100)) return;
    lastEmit_ = now;
    const double seconds = std::chrono::duration<double>(now - startTime_).count();
    Progress p;
    p.Stage = "downloading";
    p.BytesDownloaded = written_;
    p.TotalBytes = total_;
    // A size of 0 (or a nonsensical negative one) has no meaningful share; the
    // quotient would not be a finite number and the event could not be sent.
    p.Percent = total_ > 0 ? static_cast<double>(written_) / static_cast<double>(total_) * 100.0 : 0.0;
    // Only this transfer's bytes: counting the resumed ones would show a rate
    // far above the line's right after a resume.
    p.Speed = seconds > 0 ? static_cast<double>(written_ - startWritten_) / seconds : 0.0;
    if (average_) p.Eta = average_->secondsLeft(total_ - written_);
    if (onProgress_) onProgress_(p);
}

}  // namespace updater
