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
#include "net/progress_meter.hpp"
#include "uploader/progress.hpp"

namespace uploader {

using ProgressCallback = std::function<void(const Progress&)>;
// Fills the buffer, returning the count read; 0 at the end of the input.
using ReadFunction = std::function<core::Result<std::size_t>(std::span<char>)>;

// Reads an open file descriptor; errors read "read <path>: <reason>".
ReadFunction fileReader(int fd, std::string path);

// The record of a meter's reading.
Progress uploadRecord(const net::ProgressReading& reading, std::int64_t retryIn = 0);

struct progressReader {
    using Clock = net::ProgressMeter::Clock;
    static constexpr std::chrono::milliseconds kInterval = net::ProgressMeter::kInterval;

    ReadFunction reader;
    ProgressCallback onProgress;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

    // The file's size when the upload started.
    void setTotal(std::int64_t total) { meter_.setTotal(total); }
    // The copying begins at `at`: the speed counts from then, and the next
    // read reports. Without it the first read begins the count.
    void begin(Clock::time_point at) { meter_.begin(at); }
    // Bytes read so far.
    std::int64_t read() const { return meter_.done(); }

    // Reads into `buffer`, counts, and reports the first read and then
    // whenever more than kInterval has passed since the last report. Passes
    // the read's result on unchanged.
    core::Result<std::size_t> Read(std::span<char> buffer);

private:
    net::ProgressMeter meter_;
};

}  // namespace uploader
