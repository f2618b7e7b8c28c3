// The texts tarvine-publish shows while an upload runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace publish {

// "512 B", "1.5 KiB", "12.3 MiB", "2.00 GiB".
std::string byteText(double bytes);
// "0:07", "12:30", "1:02:03"; nothing when the time cannot be known.
std::optional<std::string> durationText(double seconds);
// Seconds left at the average speed so far; nothing before any speed is known.
std::optional<double> secondsLeft(std::int64_t done, std::int64_t total, double bytesPerSecond);

// "45.3%  12.0 MiB of 26.5 MiB  4.1 MiB/s  0:03 left", the time left from
// `eta` (seconds at the smoothed rate, -1 unknown) or else the average speed;
// while waiting to retry, "45.3%  12.0 MiB of 26.5 MiB  connection lost, retrying in 8 s".
std::string progressLine(std::int64_t done, std::int64_t total, double percent, double bytesPerSecond,
                         std::int64_t eta = -1, std::int64_t retryIn = 0);

// "8,201": a count with its thousands marked.
std::string countText(std::uint64_t n);
// What a publish from chunks moves: "12 of 8,201 chunks new (1.30 MiB of
// 128 MiB), a pack of 1.02 MiB to upload", or, when the server holds them
// all, "0 of 8,201 chunks new (0 B of 128 MiB), nothing to upload".
std::string chunkPlanLine(std::uint64_t chunks, std::uint64_t newChunks, std::uint64_t bytes, std::uint64_t newBytes,
                          std::uint64_t packBytes);

// Plain output reports each tenth of the way once; the step a percentage is in (0 to 10).
int tenthOf(double percent);

}  // namespace publish
