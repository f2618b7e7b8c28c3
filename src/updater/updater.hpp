// The download engine: asks the distribution server for the newest build,
// fetches it resumably into the staging directory, verifies it and installs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/shared_config.hpp"
#include "core/error.hpp"
#include "updater/digest.hpp"
#include "updater/extract.hpp"
#include "updater/records.hpp"

namespace updater {

// The envelope of the latest-build answer.
struct apiResponse {
    std::string Status;
    LatestInfo Data;
};

// Reads the first JSON value of `body` as an apiResponse. Keys match exactly,
// or else without regard to letter case; null and missing keys leave zero
// values; a value of the wrong type (including a size with a fraction or an
// exponent) fails the whole answer. Whatever follows the first value is ignored.
core::Result<apiResponse> parseLatestResponse(std::string_view body);

// Names inside the staging directory.
inline constexpr const char* kStagingDirName = ".download";
std::string archiveName(const std::string& version);  // "<version>_macos.zip"

using SteadyClock = std::chrono::steady_clock;
using ClockFunction = std::function<SteadyClock::time_point()>;

// Counting writer between the answer's body and the partial file. Reports a
// "downloading" record for the first chunk and then whenever more than 100 ms
// have passed since the last one.
class progressWriter {
public:
    // `fd` is the open partial file at `path` (not owned); `written` is where
    // counting starts (the resume offset when appending).
    progressWriter(int fd, std::string path, std::int64_t written, std::int64_t total, ProgressCallback onProgress,
                   ClockFunction now = SteadyClock::now);

    // Hands the chunk to the file. Returns the count the file accepted, or the
    // write error (the accepted part is counted either way).
    core::Result<std::size_t> Write(std::span<const char> chunk);

    std::int64_t written() const { return written_; }

private:
    void report(SteadyClock::time_point now);

    int output_;
    std::string path_;
    std::int64_t written_;
    std::int64_t total_;
    ProgressCallback onProgress_;
    ClockFunction now_;
    SteadyClock::time_point startTime_;
    SteadyClock::time_point lastEmit_{};  // the zero time: the first chunk always reports
    std::int64_t startWritten_;           // bytes already on disk before this transfer
};

class Updater {
public:
    Updater(std::shared_ptr<config::SharedConfig> config, ProgressCallback onProgress);

    // The newest build for macOS: a record, or no record when none is
    // published (404), or an error. Not cancellable, no time limit.
    core::Result<std::optional<LatestInfo>> CheckLatest();

    // Fetches, verifies and installs the build `version`. Resumes a partial
    // file of the same version, and installs an already staged archive without
    // a transfer. `stop` aborts the transfer and the extraction between entries.
    core::Status Download(std::stop_token stop, const std::string& version, const std::string& sha256,
                          std::int64_t size);

private:
    core::Status install(std::stop_token stop, const std::string& stagingDir, const std::string& stagedArchive,
                         const std::string& installDir, const std::string& version, std::int64_t size);
    void emit(const Progress& progress) const;

    std::shared_ptr<config::SharedConfig> config;
    ProgressCallback onProgress;
};

}  // namespace updater
