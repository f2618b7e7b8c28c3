#include "progress_text.hpp"

#include <cmath>
#include <cstdio>

namespace publish {

std::string byteText(double bytes) {
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0) std::snprintf(text, sizeof text, "%.0f B", bytes);
    else std::snprintf(text, sizeof text, bytes < 10 ? "%.2f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::optional<std::string> durationText(double seconds) {
    // Infinity and NaN must go before the cast below, which is undefined for them.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 99.0 * 3600) return std::nullopt;
    // Rounds up, so 6.2 seconds show as "0:07" and 0:00 appears only when nothing is left.
    const auto whole = static_cast<long long>(std::ceil(seconds));
    char text[32];
    if (whole >= 3600) std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    else std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return std::string(text);
}

std::optional<double> secondsLeft(std::int64_t done, std::int64_t total, double bytesPerSecond) {
    // Written as a negation so that NaN is refused too.
    if (!(bytesPerSecond > 0) || total <= 0) return std::nullopt;
    const std::int64_t left = total > done ? total - done : 0;
    return static_cast<double>(left) / bytesPerSecond;
}

std::string progressLine(std::int64_t done, std::int64_t total, double percent, double bytesPerSecond,
                         std::int64_t eta, std::int64_t retryIn) {
    char head[32];
    std::snprintf(head, sizeof head, "%5.1f%%", percent);
    std::string line = std::string(head) + "  " + byteText(static_cast<double>(done)) + " of " +
                       byteText(static_cast<double>(total));
    // While waiting, speed and time left are dropped.
    if (retryIn > 0) return line + "  connection lost, retrying in " + std::to_string(retryIn) + " s";
    line += "  " + byteText(bytesPerSecond) + "/s";
    const auto left = eta >= 0 ? std::optional<double>(static_cast<double>(eta))
                               : secondsLeft(done, total, bytesPerSecond);
    const auto leftText = left ? durationText(*left) : std::nullopt;
    line += "  " + (leftText ? *leftText : std::string("--:--")) + " left";
    return line;
}

std::string countText(std::uint64_t n) {
    std::string digits = std::to_string(n);
    for (auto at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

std::string chunkPlanLine(std::uint64_t chunks, std::uint64_t newChunks, std::uint64_t bytes, std::uint64_t newBytes,
                          std::uint64_t packBytes) {
    std::string line = countText(newChunks) + " of " + countText(chunks) + " chunks new (" +
                       byteText(static_cast<double>(newBytes)) + " of " + byteText(static_cast<double>(bytes)) + "), ";
    if (newChunks == 0) return line + "nothing to upload";
    return line + "a pack of " + byteText(static_cast<double>(packBytes)) + " to upload";
}

int tenthOf(double percent) {
    if (!(percent > 0)) return 0;
    if (percent >= 100) return 10;
    return static_cast<int>(percent / 10);
}

}  // namespace publish
