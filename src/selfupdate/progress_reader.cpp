#include "selfupdate/progress_reader.hpp"

namespace selfupdate {

void progressReader::onRead(std::size_t count) {
    if (const auto reading = meter_.add(static_cast<std::int64_t>(count), now())) report(*reading);
}

void progressReader::onEnd() { report(meter_.report(now())); }

void progressReader::report(const net::ProgressReading& reading) const {
    if (onProgress) onProgress(Progress{reading.done, reading.total, reading.percent});
}

}  // namespace selfupdate
