// Staging a plan straight from ranges of the archive on a loopback server:
// the progress counts exactly the entry bytes it announces, also when an
// entry's bytes come wrong and it is fetched a second time.
#include <gtest/gtest.h>

#include <mutex>

#include "archive/build_index.hpp"
#include "support/fake_dist_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "updater/beneath.hpp"
#include "updater/install_plan.hpp"
#include "updater/stage_ranges.hpp"
#include "updater/staged_file.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeDistServer;
using testing_support::TempDir;
using testing_support::ZipBuilder;

TEST(StageRanges, ProgressEndsAtWhatItAnnouncesWhenAnEntryIsFetchedTwice) {
    TempDir dir;
    // Small stored entries: one request covers them all, and the headers
    // between them outweigh their data.
    ZipBuilder zip;
    for (int i = 0; i < 8; ++i)
        zip.file("data" + std::to_string(i) + ".txt", "entry " + std::to_string(i), testing_support::ZipMethod::Store);
    zip.write(dir / "build.zip");
    auto index = archive::computeIndex((dir / "build.zip").string(), "1.0", "macos", "");
    ASSERT_TRUE(index) << index.error().message();
    auto plan = updater::planInstall(index->entries, nullptr);
    ASSERT_TRUE(plan) << plan.error().message();
    const auto& damagedEntry = index->entries[3];

    FakeDistServer server;
    server.publish("1.0", testing_support::readFile(dir / "build.zip"));
    // The first answer brings one entry's bytes wrong.
    server.queue(FakeDistServer::Answer::corrupt(damagedEntry.dataOffset + 1));

    fs::create_directories(dir / "install");
    auto root = updater::InstallRoot::open((dir / "install").string(), false);
    ASSERT_TRUE(root);
    auto staging = updater::openStagingDirectory(*root);
    ASSERT_TRUE(staging);
    std::mutex mutex;
    std::vector<updater::Progress> records;
    updater::RangeFetchOptions options;
    options.parallel = 1;
    options.onProgress = [&](const updater::Progress& p) {
        std::lock_guard lock(mutex);
        records.push_back(p);
    };
    auto staged = updater::stageFromRanges({}, server.url() + "/api/v1/builds/download/1.0/macos", *plan,
                                           staging->get(), options);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_EQ(server.downloadRequests().size(), 2u) << "the damaged entry is asked for again, alone";

    std::lock_guard lock(mutex);
    ASSERT_FALSE(records.empty());
    for (const auto& p : records) {
        EXPECT_LE(p.BytesDownloaded, p.TotalBytes);
        EXPECT_LE(p.Percent, 100.0);
    }
    // Every entry once, and the damaged one a second time.
    const auto announced = static_cast<std::int64_t>(plan->fetchBytes + damagedEntry.compressedSize);
    EXPECT_EQ(records.back().TotalBytes, announced);
    EXPECT_EQ(records.back().BytesDownloaded, announced);
    EXPECT_EQ(records.back().Percent, 100.0);
}

}  // namespace
