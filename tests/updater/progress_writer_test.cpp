// The counting writer between the answer's body and the partial file, with a
// clock the test moves by hand, and the digest of the staged file.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "updater/digest.hpp"
#include "updater/updater.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;
using updater::Progress;

// The returned function captures this and reads now at each call, so moving the clock affects
// writers that already exist. The clock must therefore outlive them and stay at the same address.
// Starting 1000 hours after the epoch keeps a default time_point from looking like the present.
struct ManualClock {
    updater::SteadyClock::time_point now = updater::SteadyClock::time_point{} + 1000h;
    updater::ClockFunction function() {
        return [this] { return now; };
    }
};

class ProgressWriterTest : public ::testing::Test {
protected:
    // The body runs after all members are built, so dir already exists when the file is created in
    // it. In the same way the destructor closes fd before dir goes away.
    ProgressWriterTest() {
        path = (dir / "build.zip.partial").string();
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    }
    ~ProgressWriterTest() override { ::close(fd); }

    // The callback and the clock function both point into the fixture, so a writer made here must
    // not outlive the test. The offset is only a number passed to the writer; no earlier bytes are
    // put into the file.
    updater::progressWriter make(std::int64_t offset, std::int64_t total) {
        return updater::progressWriter(fd, path, offset, total, [this](const Progress& p) { records.push_back(p); },
                                       clock.function());
    }

    TempDir dir;
    std::string path;
    int fd = -1;
    ManualClock clock;
    std::vector<Progress> records;
};

// The interval runs from the last report, not from the last write. The first chunk reports at
// once; the next two bring the gap to 50 and then exactly 100 ms, which is not enough, and 1 ms
// more triggers the second report. After that 100 ms is again too little, and the following step
// makes the gap 201 ms. Reports therefore carry 10, 40 and 60 bytes.
TEST_F(ProgressWriterTest, ReportsFirstChunkThenOnlyAfterMoreThan100ms) {
    auto writer = make(0, 1000);
    struct Step {
        std::chrono::milliseconds advance;
        bool reports;
    };
    // Each step writes one 10-byte chunk after moving the clock.
    const Step steps[] = {{0ms, true},     {50ms, false},  {50ms, false},  // exactly 100 ms since the first
                          {1ms, true},     {100ms, false},                 // exactly 100 ms again
                          {101ms, true},   {0ms, false}};
    std::size_t expected = 0;
    std::int64_t bytes = 0;
    for (const auto& step : steps) {
        clock.now += step.advance;
        ASSERT_TRUE(writer.Write(std::string(10, 'x')).has_value());
        bytes += 10;
        if (step.reports) {
            ++expected;
            // Fatal, because back() on an empty vector is undefined.
            ASSERT_EQ(records.size(), expected);
            EXPECT_EQ(records.back().BytesDownloaded, bytes);
        }
        ASSERT_EQ(records.size(), expected) << "after writing " << bytes << " bytes";
    }
    for (const auto& r : records) {
        EXPECT_EQ(r.Stage, "downloading");
        EXPECT_EQ(r.TotalBytes, 1000);
    }
    // All seven chunks are in the file, including the four that gave no report.
    EXPECT_EQ(testing_support::readFile(path), std::string(70, 'x'));
}

TEST_F(ProgressWriterTest, PercentAndSpeedOfAResumedTransfer) {
    // 600 bytes were on disk before; this transfer adds 200 in two seconds.
    auto writer = make(600, 1000);
    // The transfer's time counts from the writer's construction, so this makes it two seconds: 200
    // / 2 is 100 bytes per second, where counting the offset would give 400. The percentage does
    // include the offset: 800 of 1000.
    clock.now += 2s;
    ASSERT_TRUE(writer.Write(std::string(200, 'y')).has_value());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].BytesDownloaded, 800);
    EXPECT_DOUBLE_EQ(records[0].Percent, 80.0);
    // The rate of this transfer, not 800 bytes over two seconds.
    EXPECT_DOUBLE_EQ(records[0].Speed, 100.0);
    EXPECT_EQ(writer.written(), 800);
}

// The clock stays where it was when the writer was made, so a plain division would be 10 bytes by
// zero seconds.
TEST_F(ProgressWriterTest, NoElapsedTimeMeansZeroSpeed) {
    auto writer = make(0, 100);
    ASSERT_TRUE(writer.Write(std::string(10, 'z')).has_value());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Speed, 0.0);
    EXPECT_DOUBLE_EQ(records[0].Percent, 10.0);
}

TEST_F(ProgressWriterTest, ZeroSizeGivesZeroPercent) {
    auto writer = make(0, 0);
    clock.now += 1s;
    ASSERT_TRUE(writer.Write(std::string(10, 'z')).has_value());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Percent, 0.0);
    // The JSON library writes infinity and NaN as null, so the dumped text is checked too: the
    // field must remain a number, written as a float.
    EXPECT_TRUE(nlohmann::json(records[0]).dump().find("\"percent\":0.0") != std::string::npos)
        << nlohmann::json(records[0]).dump();
}

TEST_F(ProgressWriterTest, MoreBytesThanTheRecordsSizeShowAHundredPercent) {
    // The server's archive is longer than the build record of 100 bytes said.
    struct Case {
        std::int64_t resumedAt;
        std::size_t chunk;
    };
    for (const Case c : {Case{0, 150}, Case{90, 60}, Case{100, 1}}) {
        SCOPED_TRACE(std::to_string(c.resumedAt) + " + " + std::to_string(c.chunk));
        records.clear();
        auto writer = make(c.resumedAt, 100);
        ASSERT_TRUE(writer.Write(std::string(c.chunk, 'z')).has_value());
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].BytesDownloaded, c.resumedAt + static_cast<std::int64_t>(c.chunk));
        EXPECT_EQ(records[0].Percent, 100.0);
    }
}

TEST_F(ProgressWriterTest, WriteErrorIsReturnedWithThePath) {
    // Writing through a descriptor opened read-only fails with EBADF, which gives a predictable
    // system error. A failed write must not advance the count, so written() stays at 0.
    const int readOnly = ::open(path.c_str(), O_RDONLY);
    updater::progressWriter writer(readOnly, path, 0, 10, nullptr, clock.function());
    auto r = writer.Write(std::string("abc"));
    ::close(readOnly);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "write " + path + ": Bad file descriptor");
    EXPECT_EQ(writer.written(), 0);
}

// 3 MiB of "a", several of the hasher's read buffers long.
const char* const kThreeMiBOfA = "6f850bc94ae6f7de14297c01616c36d712d22864497b28a63b81d776b035e656";

TEST(FollowingHasher, DigestOfAFileWrittenWhileItIsRead) {
    TempDir dir;
    const auto path = (dir / "growing").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Some bytes are there before hashing starts, as with a resumed transfer.
    const std::string head(100000, 'a');
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // The hasher opens the file by path for itself, while this test keeps writing through fd. The
    // second argument says how many bytes it may read already.
    updater::FollowingHasher hasher(path, static_cast<std::int64_t>(head.size()));
    std::int64_t written = static_cast<std::int64_t>(head.size());
    const std::int64_t total = 3 << 20;
    // Pieces grow as 1, 10, 37, 118 and so on, so the declared ends fall at irregular places. The
    // min cuts the last piece so that the total is exactly 3145728 bytes.
    for (std::int64_t piece = 1; written < total; piece = piece * 3 + 7) {
        const std::string bytes(static_cast<std::size_t>(std::min(piece, total - written)), 'a');
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        written += static_cast<std::int64_t>(bytes.size());
        // Called only after the write has succeeded, since it declares that the bytes up to this
        // position can be read.
        hasher.advance(written);
    }
    // Bytes beyond what was declared written are not part of the digest.
    ASSERT_EQ(::write(fd, "tail", 4), 4);
    ::close(fd);
    auto digest = hasher.finish();
    ASSERT_TRUE(digest.has_value()) << digest.error().message();
    EXPECT_EQ(*digest, kThreeMiBOfA);
}

TEST(FollowingHasher, Failures) {
    TempDir dir;
    {
        const auto missing = (dir / "absent").string();
        // The constructor gives no result to check, so a file that can't be opened is reported by
        // finish().
        updater::FollowingHasher hasher(missing, 0);
        auto digest = hasher.finish();
        ASSERT_FALSE(digest.has_value());
        EXPECT_EQ(digest.error().message(), "open " + missing + ": No such file or directory");
    }
    {
        // Declared longer than the file really is.
        const auto path = (dir / "short").string();
        testing_support::writeFile(path, "abc");
        updater::FollowingHasher hasher(path, 3);
        // The file ends after 3 of the 10 declared bytes. That must be a read error, not a digest
        // of the shorter contents.
        hasher.advance(10);
        auto digest = hasher.finish();
        ASSERT_FALSE(digest.has_value());
        EXPECT_TRUE(digest.error().message().starts_with("read " + path + ": ")) << digest.error().message();
    }
    {
        // Abandoned without finishing: the thread stops with the object.
        const auto path = (dir / "abandoned").string();
        testing_support::writeFile(path, "abc");
        updater::FollowingHasher hasher(path, 3);
        hasher.advance(3);
    }
}

// Letter case is the only tolerance. A digest one character short doesn't match, and neither does
// an empty one, which is what a latest-build answer without sha256 decodes to.
TEST(SameDigest, IgnoresLetterCaseOnly) {
    EXPECT_TRUE(updater::sameDigest("ABCDEF01", "abcdef01"));
    EXPECT_TRUE(updater::sameDigest("abcdef01", "abcdef01"));
    EXPECT_FALSE(updater::sameDigest("abcdef02", "abcdef01"));
    EXPECT_FALSE(updater::sameDigest("abcdef0", "abcdef01"));
    EXPECT_FALSE(updater::sameDigest("", "abcdef01"));
}

}  // namespace
