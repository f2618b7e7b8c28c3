// Counts the bytes read from the upload's file and reports them, at most once
// per 100 milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"
#include "uploader/progress.hpp"

namespace uploader {

using ProgressCallback = std::function<void(const Progress&)>;
// Fills the buffer, returning the count read; 0 at the end of the input.
using ReadFunction = std::function<core::Result<std::size_t>(std::span<char>)>;

// Reads an open file descriptor; errors read "read <path>: <reason>".
ReadFunction fileReader(int fd, std::string path);

struct progressReader {
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{100};

    ReadFunction reader;
    std::int64_t read = 0;
    std::int64_t total = 0;
    ProgressCallback onProgress;
    Clock::time_point startTime{};
    // Empty until the first report, so the first read always reports.
    std::optional<Clock::time_point> lastEmit;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

    // Reads into `buffer`, counts, and reports when more than kInterval has
    // passed since the last report. Passes the read's result on unchanged.
    core::Result<std::size_t> Read(std::span<char> buffer);
};

}  // namespace uploader
