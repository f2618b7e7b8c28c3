// A large build fetched whole from a static origin (a private nginx behind
// the reference server's redirect) comes in pieces over several connections;
// the origin's access log shows that a paused download fetches only the
// rest, and that a replaced archive is fetched whole again, never spliced.
#include <gtest/gtest.h>

#include <mutex>

#include "config/shared_config.hpp"
#include "net/retry.hpp"
#include "nginx_origin.hpp"
#include "server_fixture.hpp"
#include "support/zip_builder.hpp"
#include "updater/segment_record.hpp"
#include "updater/updater.hpp"

namespace {

using namespace tools_test;
namespace fs = std::filesystem;

// "bytes=A-B" as [A, B + 1).
updater::ByteSpan spanOf(const std::string& range) {
    const auto dash = range.find('-');
    return {std::stoll(range.substr(6, dash - 6)), std::stoll(range.substr(dash + 1)) + 1};
}

class SegmentedFromOrigin : public ::testing::Test {
protected:
    // Each connection at 6 MB/s: a pause lands in the middle, and several
    // connections visibly move more than one would.
    SegmentedFromOrigin() : origin(dir, archivesDirOf(dir), NginxOrigin::Options{6'000'000, 0}), server(optionsWithOrigin(dir, origin)) {
        net::setRetrySchedule(net::RetrySchedule{{std::chrono::milliseconds(100)}, std::chrono::seconds(20)});
    }
    ~SegmentedFromOrigin() override { net::setRetrySchedule(net::RetrySchedule{}); }

    std::string publish(const std::string& version, unsigned seed) {
        testing_support::ZipBuilder zip;
        zip.directory("Tarvine.app/");
        zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\nexit 0\n", 0100755);
        zip.file("Tarvine.app/Contents/Resources/data.bin", sampleBytes(20 << 20, seed), testing_support::ZipMethod::Store);
        zip.write(dir / "build.zip");
        std::string archive = readFile(dir / "build.zip");
        auto published = postUpload(server.dist(), kAdminKey, multipartBody(buildForm(version, "macos", archive)));
        EXPECT_TRUE(published && published->head.status == 200);
        return archive;
    }
    std::shared_ptr<config::SharedConfig> settings() {
        config::LauncherConfig c;
        c.DistServerURL = server.dist();
        c.InstallPath = (dir / "install").string();
        return std::make_shared<config::SharedConfig>(c);
    }
    fs::path partial(const std::string& version) { return dir / "install" / ".download" / (version + "_macos.zip.partial"); }
    // The ranges the origin served since its log was last cleared.
    std::vector<NginxOrigin::Served> served() {
        EXPECT_TRUE(origin.waitIdle());
        return origin.served();
    }

    TempDir dir;
    NginxOrigin origin;
    RunningServer server;
};

TEST_F(SegmentedFromOrigin, APausedDownloadFetchesOnlyTheRestFromTheOrigin) {
    const std::string archive = publish("30.0", 31);
    const auto size = static_cast<std::int64_t>(archive.size());
    std::stop_source pause;
    updater::Updater engine(settings(), [&](const updater::Progress& p) {
        if (p.Stage == "downloading" && p.BytesDownloaded > size * 4 / 10) pause.request_stop();
    });
    auto first = engine.Download(pause.get_token(), "30.0", sha256Hex(archive), size);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message(), "download interrupted: context canceled");

    const auto before = served();
    std::size_t ranged = 0;
    for (const auto& s : before) ranged += s.range.empty() ? 0 : 1;
    EXPECT_GE(ranged, 2u) << "the first part came over one connection";
    const updater::ByteSpans held = updater::heldBytes(partial("30.0").string(), size);
    ASSERT_GT(held.total(), 0);
    ASSERT_LT(held.total(), size);

    origin.clearLog();
    auto second = engine.Download({}, "30.0", sha256Hex(archive), size);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(readFile(dir / "install" / "Tarvine.app/Contents/Resources/data.bin"), sampleBytes(20 << 20, 31));

    // Every byte the origin sent was missing, and each missing byte came once.
    updater::ByteSpans asked;
    std::uint64_t sent = 0;
    for (const auto& s : served()) {
        ASSERT_EQ(s.status, 206) << s.range;
        const auto span = spanOf(s.range);
        for (const auto& h : held.spans()) EXPECT_TRUE(span.end <= h.begin || span.begin >= h.end) << s.range;
        asked.add(span.begin, span.end);
        sent += s.bytes;
    }
    updater::ByteSpans missing;
    for (const auto& gap : held.missing(size)) missing.add(gap.begin, gap.end);
    EXPECT_EQ(asked, missing);
    EXPECT_EQ(sent, static_cast<std::uint64_t>(size - held.total()));
}

TEST_F(SegmentedFromOrigin, AReplacedArchiveIsFetchedWholeAgainNeverSpliced) {
    const std::string first = publish("31.0", 41);
    const auto size = static_cast<std::int64_t>(first.size());
    std::stop_source pause;
    updater::Updater engine(settings(), [&](const updater::Progress& p) {
        if (p.Stage == "downloading" && p.BytesDownloaded > size / 3) pause.request_stop();
    });
    ASSERT_FALSE(engine.Download(pause.get_token(), "31.0", sha256Hex(first), size).has_value());
    ASSERT_GT(updater::heldBytes(partial("31.0").string(), size).total(), 0);

    // nginx's ETag is the file's modification second and size: two archives of
    // one size stored within the same second would share it, which no real
    // republish does. Ten seconds apart, the validator tells them apart.
    const auto firstStored = fs::last_write_time(archivesDirOf(dir) / (sha256Hex(first) + ".zip"));

    // The studio re-uploads a fixed 31.0 of the same size under the same version.
    const std::string second = publish("31.0", 42);
    ASSERT_EQ(second.size(), first.size());
    fs::last_write_time(archivesDirOf(dir) / (sha256Hex(second) + ".zip"), firstStored + std::chrono::seconds(10));
    origin.clearLog();
    // Published without a digest in the record, only If-Range stands between the two files.
    updater::Updater again(settings(), nullptr);
    auto result = again.Download({}, "31.0", "", size);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(readFile(dir / "install" / "Tarvine.app/Contents/Resources/data.bin"), sampleBytes(20 << 20, 42));
    const auto log = served();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().status, 200);
    EXPECT_EQ(log.back().bytes, static_cast<std::uint64_t>(size));
}

}  // namespace
