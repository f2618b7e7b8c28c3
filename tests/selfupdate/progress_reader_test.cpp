#include <gtest/gtest.h>

#include <vector>

#include "selfupdate/progress_reader.hpp"

using namespace std::chrono_literals;
using selfupdate::progressReader;

namespace {

struct Step {
    std::chrono::milliseconds at;
    std::size_t bytes;  // a read of this many bytes, or the end of the stream when 0
};

std::vector<selfupdate::Progress> run(std::int64_t total, const std::vector<Step>& steps) {
    std::vector<selfupdate::Progress> reports;
    progressReader reader;
    reader.setTotal(total);
    reader.onProgress = [&](const selfupdate::Progress& p) { reports.push_back(p); };
    progressReader::Clock::time_point now{};
    reader.now = [&] { return now; };
    for (const auto& s : steps) {
        now = progressReader::Clock::time_point{} + 1h + s.at;
        if (s.bytes)
            reader.onRead(s.bytes);
        else
            reader.onEnd();
    }
    return reports;
}

std::vector<std::int64_t> counts(const std::vector<selfupdate::Progress>& reports) {
    std::vector<std::int64_t> out;
    for (const auto& r : reports) out.push_back(r.BytesDownloaded);
    return out;
}

}  // namespace

TEST(ProgressReader, ReportsTheFirstReadThenAtMostEvery80MsAndAlwaysTheEnd) {
    // Reports at 0 (first), 81 (more than 80 after 0), 162; 161 is exactly 80 after 81: not more.
    auto reports = run(1000, {{0ms, 100}, {50ms, 100}, {81ms, 100}, {161ms, 100}, {162ms, 100}, {170ms, 0}});
    // The reads at 50ms and 161ms bring the count to 200 and 400 without a report; their bytes
    // appear in the next one.
    EXPECT_EQ(counts(reports), (std::vector<std::int64_t>{100, 300, 500, 500}));
    EXPECT_DOUBLE_EQ(reports.front().Percent, 10.0);
    EXPECT_DOUBLE_EQ(reports.back().Percent, 50.0);
    for (const auto& r : reports) EXPECT_EQ(r.TotalBytes, 1000);
}

TEST(ProgressReader, ShortDownloadStillEndsWithTheFullCount) {
    // The read at 10ms comes too early for a report, so the end has to deliver the count of 300.
    auto reports = run(300, {{0ms, 100}, {10ms, 200}, {20ms, 0}});
    EXPECT_EQ(counts(reports), (std::vector<std::int64_t>{100, 300}));
    EXPECT_DOUBLE_EQ(reports.back().Percent, 100.0);
}

TEST(ProgressReader, WithoutADeclaredLengthPercentStaysZero) {
    // A total of -1 or 0 is passed on unchanged, and the percentage stays 0 rather than being
    // divided by it.
    for (std::int64_t total : {std::int64_t(-1), std::int64_t(0)}) {
        SCOPED_TRACE(total);
        auto reports = run(total, {{0ms, 100}, {100ms, 100}, {300ms, 0}});
        EXPECT_EQ(counts(reports), (std::vector<std::int64_t>{100, 200, 200}));
        for (const auto& r : reports) {
            EXPECT_EQ(r.TotalBytes, total);
            EXPECT_EQ(r.Percent, 0.0);
        }
    }
}
