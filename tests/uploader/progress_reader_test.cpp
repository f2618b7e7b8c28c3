#include "uploader/progress_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using uploader::Progress;
using uploader::progressReader;
using Clock = progressReader::Clock;

// A reader over a text, handing out at most `step` bytes per read.
uploader::ReadFunction textReader(std::string text, std::size_t step) {
    auto offset = std::make_shared<std::size_t>(0);
    return [text = std::move(text), step, offset](std::span<char> out) -> core::Result<std::size_t> {
        const std::size_t n = std::min({out.size(), step, text.size() - *offset});
        std::copy_n(text.data() + *offset, n, out.data());
        *offset += n;
        return n;
    };
}

TEST(ProgressReader, ReportsFirstReadAtOnceThenAtMostOncePerInterval) {
    // Each row is one read of 10 bytes, made at `at` after the copying began.
    struct Step {
        std::chrono::nanoseconds at;
        bool reports;
    };
    const std::vector<Step> steps = {
        {0ns, true},               // the first read always reports
        {50ms, false},
        {100ms, false},            // exactly the interval is not more than it
        {100ms + 1ns, true},
        {150ms, false},
        {200ms + 1ns, false},      // 100 ms after the last report, not more
        {200ms + 2ns, true},
    };

    const Clock::time_point start = Clock::time_point() + 1h;
    Clock::time_point current = start;
    std::vector<Progress> reports;

    progressReader reader;
    reader.reader = textReader(std::string(100, 'x'), 10);
    reader.setTotal(100);
    reader.onProgress = [&](const Progress& p) { reports.push_back(p); };
    reader.begin(start);
    reader.now = [&] { return current; };

    std::size_t expected = 0;
    char buffer[64];
    for (std::size_t i = 0; i < steps.size(); ++i) {
        current = start + steps[i].at;
        auto got = reader.Read(buffer);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, 10u);
        if (steps[i].reports) ++expected;
        ASSERT_EQ(reports.size(), expected) << "after read " << i;
    }

    // The report at 100 ms + 1 ns: 40 bytes read of 100.
    const Progress& second = reports.at(1);
    EXPECT_EQ(second.BytesUploaded, 40);
    EXPECT_EQ(second.TotalBytes, 100);
    EXPECT_DOUBLE_EQ(second.Percent, 40.0);
    EXPECT_DOUBLE_EQ(second.Speed, 40.0 / 0.100000001);
    // The very first report comes at the start itself: no time has passed, speed 0.
    EXPECT_EQ(reports.at(0).BytesUploaded, 10);
    EXPECT_DOUBLE_EQ(reports.at(0).Speed, 0.0);
}

TEST(ProgressReader, EmptyInputReportsZeroPercentRatherThanDividingByZero) {
    std::vector<Progress> reports;
    progressReader reader;
    reader.reader = textReader("", 10);
    reader.setTotal(0);
    reader.onProgress = [&](const Progress& p) { reports.push_back(p); };
    reader.begin(Clock::now());

    char buffer[16];
    auto got = reader.Read(buffer);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 0u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].TotalBytes, 0);
    EXPECT_EQ(reports[0].Percent, 0.0);
}

TEST(ProgressReader, PassesReadErrorsOnUnchanged) {
    progressReader reader;
    reader.reader = [](std::span<char>) -> core::Result<std::size_t> { return core::fail("read x: Input/output error"); };
    reader.setTotal(5);
    char buffer[4];
    auto got = reader.Read(buffer);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "read x: Input/output error");
    EXPECT_EQ(reader.read(), 0);
}

}  // namespace
