/*
 * Counts delivered bytes and passes progress on at a limited rate; every report, including the
 * final one, restarts the interval.
 */
#include "selfupdate/progress_reader.hpp"

namespace selfupdate {

void progressReader::onRead(std::size_t count) {
    written += static_cast<std::int64_t>(count);
    const auto at = now();
    // A read exactly 80 ms after the last report stays silent, but its bytes are already counted
    // for the next one.
    if (!lastEmit || at - *lastEmit > kInterval) report(at);
}

void progressReader::onEnd() { report(now()); }

void progressReader::report(Clock::time_point at) {
    lastEmit = at;
    Progress p;
    p.BytesDownloaded = written;
    p.TotalBytes = total;
    // Covers both an unknown length (-1) and a length of 0, which would divide by zero.
    p.Percent = total < 1 ? 0.0 : static_cast<double>(written) / static_cast<double>(total) * 100.0;
    if (onProgress) onProgress(p);
}

}  // namespace selfupdate
