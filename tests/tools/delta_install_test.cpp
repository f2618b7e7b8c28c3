// Delta updates and repairs against the reference server: only the entries
// that differ cross the wire, as ranges of the published archive, and the
// install directory moves from one build to the next in one commit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "archive/zip_directory.hpp"
#include "config/shared_config.hpp"
#include "server_fixture.hpp"
#include "support/zip_builder.hpp"
#include "updater/updater.hpp"

namespace {

using namespace tools_test;
namespace fs = std::filesystem;
using testing_support::ZipBuilder;
using testing_support::ZipMethod;

// With entries of 256 KiB the headers between them weigh little beside the data, which is what
// lets the tests below allow just 5 % on top of the compressed size.
constexpr std::size_t kFiles = 24;
constexpr std::size_t kFileSize = 256 * 1024;

// A build of kFiles data files; `changed` files carry other bytes, `extra`
// adds one file and `dropLast` leaves the last data file out.
std::string makeBuild(const TempDir& dir, const std::string& name, std::set<std::size_t> changed, bool extra,
                      bool dropLast, std::size_t files = kFiles, std::size_t fileSize = kFileSize) {
    ZipBuilder zip;
    zip.directory("Tarvine.app/");
    zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\nexit 0\n", 0100755);
    for (std::size_t i = 0; i < files; ++i) {
        if (dropLast && i == files - 1) continue;
        // The seed fixes the contents: unchanged files use their index, changed ones the index
        // plus 1000. A changed data3.pak is therefore compared with sampleBytes(size, 1003), and
        // an unchanged data4.pak with seed 4.
        const unsigned seed = static_cast<unsigned>(i) + (changed.contains(i) ? 1000u : 0u);
        zip.file("Tarvine.app/Contents/Resources/data" + std::to_string(i) + ".pak", sampleBytes(fileSize, seed),
                 ZipMethod::Deflate);
    }
    // This entry has kFileSize bytes whatever fileSize says.
    if (extra) zip.file("Tarvine.app/Contents/Resources/added.pak", sampleBytes(kFileSize, 77), ZipMethod::Deflate);
    // The archive stays on disk under its name, because compressedSizeOf later reads its central
    // directory from there.
    zip.write(dir / name);
    return readFile(dir / name);
}

// The compressed bytes of the entries of `archivePath` whose names are in `names`.
std::uint64_t compressedSizeOf(const fs::path& archivePath, const std::set<std::string>& names) {
    auto entries = archive::readCentralDirectory(archivePath.string());
    EXPECT_TRUE(entries);
    // A name that the archive does not hold adds nothing and raises no failure, so a misspelt name
    // shows up as a total that is too small.
    std::uint64_t total = 0;
    for (const auto& e : *entries)
        if (names.contains(e.name)) total += e.compressedSize;
    return total;
}

class DeltaInstall : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = dir_ / "Games" / "Tarvine";
        config::LauncherConfig c;
        c.DistServerURL = server_.dist();
        c.InstallPath = install_.string();
        settings_ = std::make_shared<config::SharedConfig>(c);
        engine_ = std::make_unique<updater::Updater>(settings_, [this](const updater::Progress& p) {
            // reports_ is touched under this lock here and in the helpers below, so a report may
            // arrive while a test looks at the list.
            std::lock_guard lock(mutex_);
            reports_.push_back(p);
            if (stopAfter_ && p.Stage == "downloading" && p.BytesDownloaded >= *stopAfter_) pause_.request_stop();
        });
    }

    void publish(const std::string& version, const std::string& archive) {
        auto published = postUpload(server_.dist(), kAdminKey, multipartBody(buildForm(version, "macos", archive)));
        // A failed ASSERT leaves this helper, not the test that called it.
        ASSERT_TRUE(published && published->head.status == 200);
    }

    updater::LatestInfo latest() {
        // Both layers of the answer must hold a value before the build inside is copied out.
        auto answer = engine_->CheckLatest();
        EXPECT_TRUE(answer && *answer);
        return **answer;
    }

    // The bytes the last transfer received, by its last "downloading" record.
    std::int64_t fetched() {
        std::lock_guard lock(mutex_);
        std::int64_t last = 0;
        for (const auto& p : reports_)
            if (p.Stage == "downloading") last = p.BytesDownloaded;
        return last;
    }
    bool sawStage(const std::string& stage) {
        std::lock_guard lock(mutex_);
        for (const auto& p : reports_)
            if (p.Stage == stage) return true;
        return false;
    }
    void clearReports() {
        std::lock_guard lock(mutex_);
        // fetched and sawStage look at everything recorded since the last clear, so a test that
        // runs a second transfer clears first; otherwise records of the first could answer for it.
        reports_.clear();
    }

    TempDir dir_;
    // Entries fetched as ranges of the archive, through the build index: the
    // path of a server without the chunk store.
    RunningServer server_{indexOnly(serverOptions(dir_))};
    fs::path install_;
    std::shared_ptr<config::SharedConfig> settings_;
    std::unique_ptr<updater::Updater> engine_;
    std::mutex mutex_;
    std::vector<updater::Progress> reports_;
    std::optional<std::int64_t> stopAfter_;
    std::stop_source pause_;
};

TEST_F(DeltaInstall, AnUpdateFetchesOnlyTheChangedEntries) {
    const std::string one = makeBuild(dir_, "one.zip", {}, false, false);
    publish("1.0.0", one);
    auto first = latest();
    ASSERT_FALSE(first.IndexSHA256.empty()) << "the server gives every build an index";
    ASSERT_TRUE(engine_->Download({}, first));
    EXPECT_FALSE(sawStage("verifying")) << "a fresh install with an index never downloads the archive whole";
    EXPECT_LE(fetched(), static_cast<std::int64_t>(one.size()));
    EXPECT_EQ(settings_->get().CurrentVersion, "1.0.0");
    fs::create_directories(install_ / "saves");
    writeFile(install_ / "saves" / "slot.sav", "mine");
    // A file of the player's where the next build adds one of its own.
    const fs::path resources = install_ / "Tarvine.app/Contents/Resources";
    // Build one has no such entry, so the updater has no record of this file as its own; build two
    // brings an entry with the same path.
    writeFile(resources / "added.pak", "my own pak");
    std::vector<updater::KeptAside> kept;
    engine_->setKeptAsideListener([&](const std::vector<updater::KeptAside>& k) { kept = k; });

    // data3 and data11 change, added.pak is new and data23, the last one, is left out.
    const std::string two = makeBuild(dir_, "two.zip", {3, 11}, true, true);
    publish("2.0.0", two);
    auto second = latest();
    // The executable has the same bytes in both builds, so these three entries are the whole
    // expected transfer.
    const std::uint64_t changed = compressedSizeOf(
        dir_ / "two.zip", {"Tarvine.app/Contents/Resources/data3.pak", "Tarvine.app/Contents/Resources/data11.pak",
                           "Tarvine.app/Contents/Resources/added.pak"});
    // Asked while build one is still installed, since the answer depends on what is already there.
    // It is the sum of compressed sizes, with no allowance for headers.
    auto planned = engine_->DownloadSize(second);
    ASSERT_TRUE(planned) << planned.error().message();
    EXPECT_EQ(*planned, static_cast<std::int64_t>(changed));

    clearReports();
    auto updated = engine_->Download({}, second);
    ASSERT_TRUE(updated) << updated.error().message();
    // The upper bound leaves 5 % for bytes between the entries: 600000 changed bytes allow 630000.
    // The lower bound shows that the changed entries really were transferred and not just
    // reported.
    EXPECT_LE(fetched(), static_cast<std::int64_t>(changed * 105 / 100));
    EXPECT_GE(fetched(), static_cast<std::int64_t>(changed));
    EXPECT_EQ(settings_->get().CurrentVersion, "2.0.0");
    EXPECT_EQ(readFile(resources / "data3.pak"), sampleBytes(kFileSize, 1003));
    EXPECT_EQ(readFile(resources / "added.pak"), sampleBytes(kFileSize, 77));
    // The player's bytes survive under a new name beside the build's file, and the listener must
    // name exactly this one pair of paths.
    EXPECT_EQ(readFile(resources / "added.pak.player-1"), "my own pak");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].path, "Tarvine.app/Contents/Resources/added.pak");
    EXPECT_EQ(kept[0].keptAs, "Tarvine.app/Contents/Resources/added.pak.player-1");
    EXPECT_EQ(readFile(resources / "data4.pak"), sampleBytes(kFileSize, 4));
    // kFiles - 1 is 23: a file that the new build no longer has must leave the install directory,
    // while the save, which no build ever had, stays.
    EXPECT_FALSE(fs::exists(resources / ("data" + std::to_string(kFiles - 1) + ".pak")));
    EXPECT_EQ(readFile(install_ / "saves" / "slot.sav"), "mine");
    EXPECT_FALSE(fs::exists(install_ / ".tarvine" / "staging"));
}

TEST_F(DeltaInstall, ACutTransferKeepsWhatIsStagedAndFetchesOnlyTheRest) {
    // Many small entries, so that the cut lands long before the last one.
    const std::string one = makeBuild(dir_, "one.zip", {}, false, false, 400, 32 * 1024);
    publish("1.0.0", one);
    auto build = latest();

    // Cut once a few entries are staged complete.
    const fs::path staging = install_ / ".tarvine" / "staging";
    // Download blocks this thread, so another one watches the staging directory. Names ending in
    // ".part" are taken as unfinished; at twenty others it asks for the stop.
    std::jthread watcher([&](std::stop_token done) {
        while (!done.stop_requested()) {
            std::size_t complete = 0;
            std::error_code ignored;
            // The overloads with an error code do not throw. Until the staging directory exists
            // the iterator equals the end one, and the count is simply 0.
            for (auto it = fs::directory_iterator(staging, ignored); it != fs::directory_iterator(); it.increment(ignored))
                if (it->path().extension() != ".part") ++complete;
            if (complete >= 20) {
                pause_.request_stop();
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    auto cut = engine_->Download(pause_.get_token(), build);
    // Lets the watcher leave its loop even if it never counted to twenty, in which case it would
    // go on scanning during the second transfer.
    watcher.request_stop();
    ASSERT_FALSE(cut) << "the transfer ended before the cut";
    EXPECT_EQ(cut.error().message(), "context canceled");
    EXPECT_FALSE(fs::exists(install_ / "Tarvine.app")) << "nothing is visible before the commit";
    EXPECT_EQ(settings_->get().CurrentVersion, "");

    auto left = engine_->DownloadSize(build);
    ASSERT_TRUE(left);
    // The twenty entries counted by the watcher hold 20 * 32768 = 655360 bytes, and at least that
    // much must be missing from the remaining size.
    EXPECT_LE(*left, static_cast<std::int64_t>(one.size()) - 20 * 32 * 1024) << "staged entries are fetched again";
    clearReports();
    ASSERT_TRUE(engine_->Download({}, build));
    // The allowance is 64 KiB, two entries' worth. Fetching the twenty staged entries again would
    // exceed it about ten times over.
    EXPECT_LE(fetched(), *left + 64 * 1024);
    EXPECT_EQ(readFile(install_ / "Tarvine.app/Contents/Resources/data0.pak"), sampleBytes(32 * 1024, 0));
    EXPECT_EQ(readFile(install_ / "Tarvine.app/Contents/Resources/data399.pak"), sampleBytes(32 * 1024, 399));
}

// An install through the index counts exactly the bytes it announces, and
// the update check announces the same: never past 100 %, and 100 % at the
// end. Tiny files are the telling case: the headers between their data
// outweigh it.
TEST_F(DeltaInstall, ProgressThroughTheIndexEndsAtExactlyWhatItAnnounced) {
    struct Case {
        const char* name;
        std::size_t files;
        // The tiny build has 6 * 16 = 96 bytes of data files, while six local zip headers take at
        // least 30 bytes each, 180 together.
        std::size_t fileSize;
    } cases[] = {{"tiny", 6, 16}, {"large", kFiles, kFileSize}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory of its own makes each case a fresh install; with a shared one the second
        // case could find files of the first.
        install_ = dir_ / (std::string(c.name) + "-install");
        settings_->modify([&](config::LauncherConfig& s) { s.InstallPath = install_.string(); });
        publish(std::string("3.0.0-") + c.name,
                makeBuild(dir_, std::string(c.name) + ".zip", {}, false, false, c.files, c.fileSize));
        auto build = latest();
        auto announced = engine_->DownloadSize(build);
        ASSERT_TRUE(announced) << announced.error().message();

        clearReports();
        auto installed = engine_->Download({}, build);
        ASSERT_TRUE(installed) << installed.error().message();
        std::vector<updater::Progress> downloading;
        {
            // The records are copied under the lock and checked after it is released.
            std::lock_guard lock(mutex_);
            for (const auto& p : reports_)
                if (p.Stage == "downloading") downloading.push_back(p);
        }
        ASSERT_FALSE(downloading.empty());
        for (const auto& p : downloading) {
            // The total must be the announced one in each record, so it may not grow or shrink
            // while the transfer runs.
            EXPECT_EQ(p.TotalBytes, *announced);
            EXPECT_LE(p.BytesDownloaded, p.TotalBytes);
            EXPECT_LE(p.Percent, 100.0);
        }
        // The last record must match to the byte, with no allowance as in the tests above.
        EXPECT_EQ(downloading.back().BytesDownloaded, *announced);
        EXPECT_EQ(downloading.back().Percent, 100.0);
    }
}

TEST_F(DeltaInstall, VerifyRepairsOnlyTheDamagedFiles) {
    const std::string one = makeBuild(dir_, "one.zip", {}, false, false);
    publish("1.0.0", one);
    auto build = latest();
    ASSERT_TRUE(engine_->Download({}, build));

    const fs::path resources = install_ / "Tarvine.app/Contents/Resources";
    std::string damaged = readFile(resources / "data5.pak");
    // One flipped bit leaves the size as it was, so the damage can be found only by reading the
    // contents. The removed data9.pak covers the other kind, a missing file.
    damaged[1000] ^= 0x40;
    writeFile(resources / "data5.pak", damaged);
    fs::remove(resources / "data9.pak");

    updater::Updater::RepairOffer offer;
    offer.build = build;
    std::size_t plannedFiles = 0;
    std::uint64_t plannedBytes = 0;
    std::vector<updater::Progress> verifying;
    auto result = engine_->Verify(
        {}, offer, [&](const updater::Progress& p) { verifying.push_back(p); },
        [&](std::size_t files, std::uint64_t bytes) {
            plannedFiles = files;
            plannedBytes = bytes;
        });
    ASSERT_TRUE(result) << result.error().message();
    // 24 data files and the executable make 25; the directory entry is not counted as a file.
    EXPECT_EQ(result->filesChecked, kFiles + 1);
    EXPECT_EQ(result->filesRepaired, 2u);
    EXPECT_EQ(plannedFiles, 2u);
    const std::uint64_t expected = compressedSizeOf(
        dir_ / "one.zip", {"Tarvine.app/Contents/Resources/data5.pak", "Tarvine.app/Contents/Resources/data9.pak"});
    // The plan is compared exactly with the two compressed sizes, while the bytes fetched get the
    // 5 % allowance for what lies between entries.
    EXPECT_EQ(plannedBytes, expected);
    EXPECT_LE(result->bytesFetched, expected * 105 / 100);
    ASSERT_FALSE(verifying.empty());
    EXPECT_EQ(verifying.front().Stage, "verifying");
    EXPECT_EQ(readFile(resources / "data5.pak"), sampleBytes(kFileSize, 5));
    EXPECT_EQ(readFile(resources / "data9.pak"), sampleBytes(kFileSize, 9));

    // A second pass over the repaired install must find nothing to do and fetch nothing, which
    // shows that the first pass left the right bytes on disk. Both callbacks may be null.
    auto clean = engine_->Verify({}, offer, nullptr, nullptr);
    ASSERT_TRUE(clean);
    EXPECT_EQ(clean->filesRepaired, 0u);
    EXPECT_EQ(clean->bytesFetched, 0u);
}

TEST_F(DeltaInstall, ATamperedIndexIsRefused) {
    const std::string one = makeBuild(dir_, "one.zip", {}, false, false);
    publish("1.0.0", one);
    auto build = latest();
    // 64 characters of "a" have the shape of a SHA-256 digest in hex, so the refusal has to come
    // from the comparison with the index the server sends and not from the form of the value.
    build.IndexSHA256 = std::string(64, 'a');
    auto refused = engine_->Download({}, build);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("build index digest mismatch"));
    EXPECT_FALSE(fs::exists(install_ / "Tarvine.app"));
}

}  // namespace
