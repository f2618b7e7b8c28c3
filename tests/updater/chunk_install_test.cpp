// Installing, updating and repairing by chunks against a loopback server
// that serves manifests and packs made here with the chunk library: what
// is fetched is exactly what the install lacks, announced before, counted
// while it comes, and nothing is committed that does not check.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "chunks/chunker.hpp"
#include "download_env.hpp"
#include "support/chunk_publisher.hpp"
#include "updater/beneath.hpp"
#include "updater/chunk_install.hpp"
#include "updater/chunk_plan.hpp"
#include "updater/manifest_fetch.hpp"
#include "updater/install_layout.hpp"
#include "updater/install_record.hpp"

namespace {

namespace fs = std::filesystem;
using download_env::noise;
using testing_support::ChunkedFile;
using testing_support::ChunkPublisher;
using testing_support::FakeDistServer;
using testing_support::readFile;

// Below the size from which one run of chunks goes as several requests, so
// that each test knows which request is which.
constexpr std::size_t kPackSize = 3u << 20;

// The game: an executable, a link to it, a folder, a small text and one
// large pack file that holds most of the bytes.
std::vector<ChunkedFile> gameFiles(const std::string& label, const std::string& pack) {
    return {{"Tarvine.app/Contents/MacOS", "", 0755, chunks::FileKind::Directory},
            {"Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\necho game\n", 0755},
            {"Tarvine.app/Contents/Resources/game.pack", pack},
            {"Tarvine.app/Contents/Resources/latest", "game.pack", 0777, chunks::FileKind::Symlink},
            {"version.txt", label}};
}

// v1's pack with `edits` regions of 2 KiB overwritten across it and 4 KiB
// inserted near the start.
std::string editedPack(const std::string& pack, int edits) {
    std::string out = pack;
    for (int i = 0; i < edits; ++i) {
        const std::size_t at = (out.size() / static_cast<std::size_t>(edits + 1)) * static_cast<std::size_t>(i + 1);
        out.replace(at, 2048, noise(2048, 100 + static_cast<unsigned>(i)));
    }
    out.insert(100000, noise(4096, 99));
    return out;
}

class ChunkInstall : public ::testing::Test {
protected:
    ChunkInstall() : publisher(env.server, env.dir / "published") {}

    updater::LatestInfo latest() {
        auto answer = env.engine->CheckLatest();
        EXPECT_TRUE(answer && *answer);
        return answer && *answer ? **answer : updater::LatestInfo{};
    }
    core::Status download(std::stop_token stop = {}) { return env.engine->Download(stop, latest()); }
    std::int64_t downloadSize() {
        auto size = env.engine->DownloadSize(latest());
        EXPECT_TRUE(size) << size.error().message();
        return size ? *size : -1;
    }
    std::string installed(const std::string& path) { return readFile(env.installDir() / path); }
    std::optional<updater::InstallRecord> record() {
        auto root = updater::InstallRoot::open(env.installDir().string(), false);
        return root ? updater::readInstallRecord(*root) : std::nullopt;
    }
    std::size_t packRequests() {
        std::size_t n = 0;
        for (const auto& r : env.server.fileRequests())
            if (r.path.ends_with(".pack")) ++n;
        return n;
    }
    // The "downloading" records: their total is the same throughout, they
    // never go back or beyond it, and the last is at 100.
    void expectProgressEndsAt(std::int64_t total) {
        std::vector<updater::Progress> downloading;
        for (const auto& p : env.progress())
            if (p.Stage == "downloading") downloading.push_back(p);
        ASSERT_FALSE(downloading.empty());
        std::int64_t last = 0;
        for (const auto& p : downloading) {
            EXPECT_EQ(p.TotalBytes, total);
            EXPECT_GE(p.BytesDownloaded, last);
            EXPECT_LE(p.BytesDownloaded, total);
            EXPECT_LE(p.Percent, 100.0);
            last = p.BytesDownloaded;
        }
        EXPECT_EQ(downloading.back().BytesDownloaded, total);
        EXPECT_EQ(downloading.back().Percent, 100.0);
    }

    download_env::Env env;
    ChunkPublisher publisher;
    const std::string pack1 = noise(kPackSize, 7);
};

TEST_F(ChunkInstall, FreshInstallAndUpdateFetchExactlyWhatTheyAnnounce) {
    struct Step {
        const char* name;
        std::string pack;
    };
    const Step steps[] = {{"fresh install", pack1}, {"update with edits and an insertion", editedPack(pack1, 4)}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        auto build = publisher.publish(step.name, gameFiles(step.name, step.pack));
        env.clearProgress();
        const std::int64_t announced = downloadSize();
        const auto before = env.server.fileBytesSent();
        const auto manifestRequests = env.server.fileRequests().size();
        ASSERT_TRUE(download()) << download().error().message();

        // The manifest came with the size check; the download fetches chunks alone.
        const std::uint64_t packBytes = env.server.fileBytesSent() - before;
        EXPECT_EQ(static_cast<std::int64_t>(packBytes), announced);
        // Every chunk the build added is new to the install, and nothing else is.
        EXPECT_EQ(packBytes, build.newPackBytes);
        EXPECT_GT(env.server.fileRequests().size(), manifestRequests);
        expectProgressEndsAt(announced);

        EXPECT_EQ(installed("Tarvine.app/Contents/Resources/game.pack"), step.pack);
        EXPECT_EQ(installed("version.txt"), step.name);
        EXPECT_EQ(fs::read_symlink(env.installDir() / "Tarvine.app/Contents/Resources/latest"), "game.pack");
        struct stat st {};
        ASSERT_EQ(::stat((env.installDir() / "Tarvine.app/Contents/MacOS/Tarvine").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        auto rec = record();
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->manifestSha256, build.manifestSha256);
        for (const auto& f : rec->files) {
            if (!f.symlink) EXPECT_FALSE(f.chunks.empty()) << f.path;
        }
        EXPECT_FALSE(fs::exists(env.stagingDir())) << "fetched chunks go once the build is in place";
        if (step.pack != pack1) {
            std::cout << "update: " << packBytes << " bytes of packs fetched for 4 x 2 KiB edits and 4 KiB inserted "
                      << "in a " << kPackSize << "-byte file\n";
            EXPECT_LT(packBytes, kPackSize / 8);
        }
    }
}

TEST_F(ChunkInstall, ARecordWithoutChunkListsHasItsChangedFilesCutOnceAndFetchesTheSame) {
    publisher.publish("1.0", gameFiles("1.0", pack1));
    ASSERT_TRUE(download());
    // As an archive install records it: no chunk lists, no manifest.
    auto rec = record();
    ASSERT_TRUE(rec);
    for (auto& f : rec->files) f.chunks.clear();
    rec->manifestSha256.clear();
    auto root = updater::InstallRoot::open(env.installDir().string(), false);
    ASSERT_TRUE(root);
    ASSERT_TRUE(updater::writeInstallRecord(*root, *rec));

    auto v2 = publisher.publish("2.0", gameFiles("2.0", editedPack(pack1, 4)));
    const std::int64_t announced = downloadSize();
    EXPECT_EQ(static_cast<std::uint64_t>(announced), v2.newPackBytes);
    const auto before = env.server.fileBytesSent();
    ASSERT_TRUE(download());
    EXPECT_EQ(env.server.fileBytesSent() - before, v2.newPackBytes);
    EXPECT_EQ(installed("Tarvine.app/Contents/Resources/game.pack"), editedPack(pack1, 4));
    auto after = record();
    ASSERT_TRUE(after);
    for (const auto& f : after->files) {
        if (!f.symlink) EXPECT_FALSE(f.chunks.empty()) << f.path;
    }
}

TEST_F(ChunkInstall, ACutOrARestartKeepsTheChunksThatArrived) {
    auto v1 = publisher.publish("1.0", gameFiles("1.0", pack1));
    const std::int64_t whole = downloadSize();
    const std::size_t cut = kPackSize / 4;
    // The pack comes in one range. It is cut, asked for again from where it
    // broke off, and that answer is a refusal: the download ends there.
    env.server.queue(FakeDistServer::Answer::cutAt(cut));
    env.server.queue(FakeDistServer::Answer::withStatus(404));
    ASSERT_FALSE(download());

    std::vector<std::string> ranges;
    for (const auto& r : env.server.fileRequests())
        if (r.path.ends_with(".pack")) ranges.push_back(r.header("Range"));
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_TRUE(ranges[0].starts_with("bytes=0-")) << ranges[0];
    EXPECT_TRUE(ranges[1].starts_with("bytes=" + std::to_string(cut) + "-")) << ranges[1];
    EXPECT_FALSE(fs::exists(env.installDir() / "version.txt"));

    // The next attempt (a restart would do the same) fetches only what had
    // not arrived: the chunks cut short, and those never sent.
    const std::int64_t left = downloadSize();
    EXPECT_LT(left, whole - static_cast<std::int64_t>(cut) + static_cast<std::int64_t>(chunks::kChunking.maxSize));
    const auto before = env.server.fileBytesSent();
    ASSERT_TRUE(download());
    EXPECT_EQ(static_cast<std::int64_t>(env.server.fileBytesSent() - before), left);
    EXPECT_EQ(installed("Tarvine.app/Contents/Resources/game.pack"), pack1);
}

// Each fault of the distribution point fails the update with a clear error
// before the commit: the installed build stays whole, and once the fault is
// gone the same update goes through.
TEST_F(ChunkInstall, BadBytesFromTheServerInstallNothing) {
    struct Fault {
        const char* name;
        std::function<void(const ChunkPublisher::Published&)> apply, undo;
        const char* error;
    };
    const std::string v2Pack = editedPack(pack1, 4);
    const Fault faults[] = {
        {"a chunk whose bytes do not match, twice",
         [&](const ChunkPublisher::Published&) {
             // The update check holds the manifest, so the answers queued
             // next are the pack's. The first byte of the new pack is its
             // first chunk's, in both fetches.
             downloadSize();
             env.server.queue(FakeDistServer::Answer::corrupt(0));
             env.server.queue(FakeDistServer::Answer::corrupt(0));
         },
         [](const ChunkPublisher::Published&) {}, "\"Tarvine.app/Contents/Resources/game.pack\""},
        {"a pack shorter than the manifest says",
         [&](const ChunkPublisher::Published& b) {
             const std::string whole = readFile(env.dir / "published" / b.packName);
             env.server.serveFile(b.packName, whole.substr(0, whole.size() - 10));
         },
         [&](const ChunkPublisher::Published& b) {
             env.server.serveFile(b.packName, readFile(env.dir / "published" / b.packName));
         },
         "the build manifest says"},
        {"a manifest that is not the one named",
         [&](const ChunkPublisher::Published& b) {
             env.server.serveFile(b.manifestSha256 + ".manifest", b.manifestBytes + "x");
             env.restartEngine();  // which has no manifest of its own yet
         },
         [&](const ChunkPublisher::Published& b) {
             env.server.serveFile(b.manifestSha256 + ".manifest", b.manifestBytes);
         },
         "build manifest digest mismatch"},
    };
    publisher.publish("1.0", gameFiles("1.0", pack1));
    ASSERT_TRUE(download());
    auto v2 = publisher.publish("2.0", gameFiles("2.0", v2Pack));
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        f.apply(v2);
        auto result = download();
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message().find(f.error), std::string::npos) << result.error().message();
        EXPECT_EQ(installed("Tarvine.app/Contents/Resources/game.pack"), pack1);
        EXPECT_EQ(installed("version.txt"), "1.0");
        ASSERT_TRUE(record());
        EXPECT_EQ(record()->version, "1.0");
        f.undo(v2);
    }
    ASSERT_TRUE(download());
    EXPECT_EQ(installed("Tarvine.app/Contents/Resources/game.pack"), v2Pack);
}

// A long run of chunks goes as a few requests side by side, cut at chunk
// boundaries: every chunk once, and no byte more than the one run.
TEST(ChunkRanges, ALongRunIsSplitForParallelRequestsWithoutFetchingMore) {
    testing_support::TempDir dir;
    FakeDistServer server;
    ChunkPublisher publisher(server, dir / "published");
    auto build = publisher.publish("1.0", {{"big.pack", noise(20u << 20, 3)}});
    std::vector<std::uint32_t> all(build.manifest.chunks.size());
    for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    const auto one = updater::packFetchOf(build.manifest, all, {}, chunks::kRangeMergeGap, 1);
    const auto four = updater::packFetchOf(build.manifest, all, {}, chunks::kRangeMergeGap, 4);
    ASSERT_EQ(one.ranges.size(), 1u);
    EXPECT_EQ(one.bytes, build.newPackBytes);
    ASSERT_EQ(four.ranges.size(), 4u);
    EXPECT_EQ(four.bytes, one.bytes);
    std::vector<std::uint32_t> covered;
    std::uint64_t end = 0;
    for (const auto& r : four.ranges) {
        EXPECT_EQ(r.begin, end) << "back to back";
        end = r.end;
        covered.insert(covered.end(), r.chunks.begin(), r.chunks.end());
    }
    std::sort(covered.begin(), covered.end());
    EXPECT_EQ(covered, all);
}

// Files are fetched and put together a batch at a time: the chunks waiting
// on disk are those of one batch, never the whole build's, and the progress
// still counts one transfer from 0 to exactly what was announced.
TEST_F(ChunkInstall, BatchesKeepOnlyOneBatchOfFetchedChunksOnDisk) {
    constexpr std::size_t kFileBytes = 300 * 1024;
    std::vector<ChunkedFile> files;
    for (int i = 0; i < 8; ++i)
        files.push_back({"Data/part" + std::to_string(i) + ".bin", noise(kFileBytes, 200 + static_cast<unsigned>(i))});
    auto build = publisher.publish("1.0", files);
    fs::create_directories(env.installDir());
    auto root = updater::InstallRoot::open(env.installDir().string(), false);
    ASSERT_TRUE(root);
    auto plan = updater::planFromManifest(*root, build.manifest, nullptr);
    ASSERT_TRUE(plan) << plan.error().message();
    constexpr std::uint64_t kBatch = 256 * 1024;  // less than a file: each file is a batch of its own
    ASSERT_EQ(updater::batchesOf(build.manifest, *plan, {}, kBatch).size(), files.size());
    const std::uint64_t announced = updater::chunkBytesToFetch(&*root, build.manifest, *plan, kBatch);

    std::uint64_t mostHeld = 0;
    updater::InstallHooks hooks;
    hooks.onProgress = [&](const updater::Progress& p) {
        std::lock_guard lock(env.mutex);
        env.records.push_back(p);  // as the engine's own callback would
        std::uint64_t held = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(env.installDir() / ".download/chunks", ec)) held += e.file_size();
        mostHeld = std::max(mostHeld, held);
    };
    const auto manifestSize = static_cast<std::int64_t>(build.manifestBytes.size());
    updater::ChunkBuild source{&build.manifest,      build.manifestSha256, build.manifestBytes,
                               updater::filesUrlOf(env.server.url()),
                               build.manifestSha256, build.manifestSha256, manifestSize,
                               0,                    kBatch};
    const auto before = env.server.fileBytesSent();
    auto fetched = updater::installFromChunks({}, *root, source, *plan, hooks);
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(*fetched, announced);
    EXPECT_EQ(env.server.fileBytesSent() - before, announced);
    expectProgressEndsAt(static_cast<std::int64_t>(announced));
    for (const auto& f : files) EXPECT_EQ(installed(f.path), f.bytes) << f.path;
    EXPECT_GT(mostHeld, 0u);
    EXPECT_LE(mostHeld, 2 * kFileBytes) << "no more than a batch and the next one's first chunks";
}

TEST_F(ChunkInstall, RepairFetchesOnlyTheChunksOfTheDamageAndReadsTheRestFromTheFile) {
    auto v1 = publisher.publish("1.0", gameFiles("1.0", pack1));
    ASSERT_TRUE(download());
    const fs::path pack = env.installDir() / "Tarvine.app/Contents/Resources/game.pack";
    std::string damaged = pack1;
    damaged.replace(kPackSize / 2, 100, std::string(100, 'x'));
    testing_support::writeFile(pack, damaged);

    updater::Updater::RepairOffer offer;
    offer.build = latest();
    std::uint64_t plannedBytes = 0;
    const auto before = env.server.fileBytesSent();
    auto repaired = env.engine->Verify({}, offer, {}, [&](std::size_t files, std::uint64_t bytes) {
        EXPECT_EQ(files, 1u);
        plannedBytes = bytes;
    });
    ASSERT_TRUE(repaired) << repaired.error().message();
    EXPECT_EQ(repaired->filesRepaired, 1u);
    EXPECT_EQ(repaired->bytesFetched, plannedBytes);
    // The manifest is the one the install fetched.
    EXPECT_EQ(env.server.fileBytesSent() - before, plannedBytes);
    // One chunk holds 100 damaged bytes, or two when they straddle a boundary.
    EXPECT_GT(plannedBytes, 0u);
    EXPECT_LE(plannedBytes, 2u * chunks::kChunking.maxSize);
    EXPECT_EQ(readFile(pack), pack1);
}

}  // namespace
