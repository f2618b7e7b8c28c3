// Installing from a build index through a proxy that cuts, resets, stalls and
// refuses: the ranges of the archive go on by themselves where they broke
// off, a permanent refusal ends the installation at once, and so does a
// pause while a transfer waits for its next try.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "config/shared_config.hpp"
#include "net/retry.hpp"
#include "net/time_limits.hpp"
#include "server_fixture.hpp"
#include "support/fault_proxy.hpp"
#include "support/zip_builder.hpp"
#include "updater/updater.hpp"

namespace {

using namespace tools_test;
using namespace std::chrono_literals;
using testing_support::FaultProxy;
namespace fs = std::filesystem;

class IndexInstallFaults : public ::testing::Test {
protected:
    // The archive and index path, as a server without the chunk store offers it.
    IndexInstallFaults() : server(indexOnly(serverOptions(dir))), proxy("127.0.0.1", portOf(server.address())) {
        net::setRetrySchedule(net::RetrySchedule{{100ms}, 20s});
        net::TimeLimits limits;
        limits.stall = 700ms;
        net::setTimeLimits(limits);
    }
    ~IndexInstallFaults() override {
        net::setRetrySchedule(net::RetrySchedule{});
        net::setTimeLimits(net::TimeLimits{});
    }
    static int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

    // A build of `files` entries of `fileSize` bytes each, published; returns the archive.
    std::string publish(const std::string& version, std::size_t files, std::size_t fileSize) {
        testing_support::ZipBuilder zip;
        zip.directory("Tarvine.app/");
        zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\nexit 0\n", 0100755);
        // Entries are stored uncompressed, so the archive is at least files * fileSize bytes long
        // and fault offsets can be given in file sizes. The index serves as the seed, which lets a
        // test recompute the bytes expected in any file.
        for (std::size_t i = 0; i < files; ++i)
            zip.file("Tarvine.app/Contents/Resources/data" + std::to_string(i) + ".pak",
                     sampleBytes(fileSize, static_cast<unsigned>(i)), testing_support::ZipMethod::Store);
        zip.write(dir / (version + ".zip"));
        std::string archive = readFile(dir / (version + ".zip"));
        // Goes to the server directly, so an upload neither uses up a queued fault nor adds to the
        // proxy's byte count.
        auto published = postUpload(server.dist(), kAdminKey, multipartBody(buildForm(version, "macos", archive)));
        // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(published && published->head.status == 200);
        return archive;
    }

    // An engine installing into `installPath` through the proxy, its records kept.
    struct Engine {
        std::mutex mutex;
        std::vector<updater::Progress> records;  // guarded by mutex
        // Declared last and therefore destroyed first, while the mutex and the records its
        // callback writes to still exist.
        std::unique_ptr<updater::Updater> updater;

        bool sawRetryIn() {
            std::lock_guard lock(mutex);
            return std::any_of(records.begin(), records.end(), [](const auto& p) { return p.RetryIn > 0; });
        }
        bool sawStage(const std::string& stage) {
            std::lock_guard lock(mutex);
            return std::any_of(records.begin(), records.end(), [&](const auto& p) { return p.Stage == stage; });
        }
        // Later records overwrite earlier ones, so this is the count in the newest "downloading"
        // record, or 0 if there is none.
        std::int64_t lastDownloaded() {
            std::lock_guard lock(mutex);
            std::int64_t last = 0;
            for (const auto& p : records)
                if (p.Stage == "downloading") last = p.BytesDownloaded;
            return last;
        }
        // Waits until a record says the transfer waits for its next try.
        bool awaitRetryIn(std::chrono::milliseconds limit = 10s) {
            const auto end = std::chrono::steady_clock::now() + limit;
            while (std::chrono::steady_clock::now() < end) {
                if (sawRetryIn()) return true;
                // The mutex is free during the sleep, so the progress callback can add the record
                // being waited for.
                std::this_thread::sleep_for(5ms);
            }
            return false;
        }
    };
    std::unique_ptr<Engine> engine(const fs::path& installPath) {
        config::LauncherConfig c;
        c.DistServerURL = proxy.url() + "/dist";
        c.InstallPath = installPath.string();
        auto e = std::make_unique<Engine>();
        // The callback keeps the raw address because the Engine stays in place on the heap when
        // its unique_ptr is returned to the test.
        e->updater = std::make_unique<updater::Updater>(
            std::make_shared<config::SharedConfig>(c), [raw = e.get()](const updater::Progress& p) {
                std::lock_guard lock(raw->mutex);
                raw->records.push_back(p);
            });
        return e;
    }
    // The answer can be an error, or a success without a build; both fail the test and give an
    // empty LatestInfo, so callers never dereference a missing value.
    updater::LatestInfo latest(Engine& e) {
        auto answer = e.updater->CheckLatest();
        EXPECT_TRUE(answer && *answer);
        return answer && *answer ? **answer : updater::LatestInfo{};
    }

    // The order matters: the server is built from dir and the proxy from the server's address, and
    // they are destroyed in reverse.
    TempDir dir;
    RunningServer server;
    FaultProxy proxy;
};

TEST_F(IndexInstallFaults, InstallsFinishWithoutAnyCallFetchingEachByteOnce) {
    // Large enough for several ranges at once, so that one waits while the others go on.
    constexpr std::size_t kFiles = 20, kFileSize = 512 * 1024;
    const std::string archive = publish("7.0", kFiles, kFileSize);
    const std::size_t size = archive.size();
    using D = FaultProxy::Direction;
    struct Case {
        const char* name;
        FaultProxy::Fault fault;
        // Besides the archive, what the proxy may send twice: a reset throws
        // away what waited unread in the receiver's socket buffer.
        std::size_t inFlight = 0;
    };
    // Each fault applies to "/download/" alone, so other requests pass and leave it queued. The
    // first cut comes after 524288 + 174762 = 699050 bytes, more than one data file and less than
    // two.
    const Case cases[] = {
        {"cut mid-entry", FaultProxy::Fault::cutAfter(kFileSize + kFileSize / 3, D::ToClient).onlyFor("/download/")},
        {"reset", FaultProxy::Fault::resetAfter(kFileSize / 2, D::ToClient).onlyFor("/download/"), 8u << 20},
        {"stall", FaultProxy::Fault::stallAfter(kFileSize / 4, D::ToClient).onlyFor("/download/")},
        {"503", FaultProxy::Fault::answer(503).onlyFor("/download/")},
        {"503 with Retry-After", FaultProxy::Fault::answer(503, 1).onlyFor("/download/")},
        {"429 with Retry-After", FaultProxy::Fault::answer(429, 0).onlyFor("/download/")},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Every case installs the same version, so each gets its own folder, install-0 to
        // install-5, and cannot reuse files from the case before.
        const fs::path install = dir / ("install-" + std::to_string(n++));
        auto e = engine(install);
        const auto build = latest(*e);
        ASSERT_FALSE(build.IndexSHA256.empty());
        proxy.queue(c.fault);
        // The proxy's count covers all cases so far; taking it after latest() leaves only the
        // bytes of this Download in the difference.
        const std::uint64_t before = proxy.bytesToClient();

        auto result = e->updater->Download({}, build);
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
        // An empty queue proves that the fault was really met; without this check a case could
        // pass on an undisturbed transfer.
        EXPECT_EQ(proxy.pending(), 0u) << c.name;
        EXPECT_TRUE(e->sawRetryIn()) << c.name << ": the wait for the next try is shown";
        EXPECT_FALSE(e->sawStage("verifying")) << c.name << ": the archive was never fetched whole";
        // Samples the first, middle and last data files: 0, 10 and 19.
        for (std::size_t i : {std::size_t{0}, kFiles / 2, kFiles - 1})
            EXPECT_EQ(readFile(install / ("Tarvine.app/Contents/Resources/data" + std::to_string(i) + ".pak")),
                      sampleBytes(kFileSize, static_cast<unsigned>(i)))
                << c.name;
        // What reached the engine covers the archive at most once: the broken
        // range went on from the byte it had got to.
        EXPECT_LE(e->lastDownloaded(), static_cast<std::int64_t>(size)) << c.name;
        EXPECT_GE(e->lastDownloaded(), static_cast<std::int64_t>(kFiles * kFileSize)) << c.name;
        const std::uint64_t sent = proxy.bytesToClient() - before;
        std::cout << "[ measure ] index install through \"" << c.name << "\": " << sent << " bytes for " << size
                  << "\n";
        // The data alone is 10485760 bytes, so the limit is about 11.0 million, or 19.4 million
        // for the reset with its 8 MiB allowance. Sending the whole archive twice would take over
        // 20.9 million and fail either way.
        EXPECT_LT(sent, size + size / 20 + c.inFlight) << c.name;
    }
}

TEST_F(IndexInstallFaults, APermanentRefusalFailsAtOnce) {
    publish("6.1", 4, 64 * 1024);  // one range
    auto e = engine(dir / "install");
    const auto build = latest(*e);
    proxy.queue(FaultProxy::Fault::answer(404).onlyFor("/download/"));
    const auto start = std::chrono::steady_clock::now();
    auto result = e->updater->Download({}, build);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "download failed: server returned status 404");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The count is what rules out a second try: with waits of 100 ms, one could still fit into the
    // 2 s above.
    EXPECT_EQ(proxy.connectionsFor("/download/"), 1);
    EXPECT_FALSE(e->sawRetryIn());
    EXPECT_FALSE(fs::exists(dir / "install" / "Tarvine.app"));
}

TEST_F(IndexInstallFaults, PauseEndsAWaitAtOnceAndRetryNowCutsItShort) {
    // Replaces the fixture's 100 ms, so that a wait ending within seconds can only have been cut
    // short.
    net::setRetrySchedule(net::RetrySchedule{{30s}, 10min});
    publish("8.0", 4, 64 * 1024);
    auto e = engine(dir / "install");
    const auto build = latest(*e);

    proxy.queue(FaultProxy::Fault::answer(503).onlyFor("/download/"));
    std::stop_source pause;
    // The future's destructor waits for the task, so it is declared after the engine, build and
    // stop source that the lambda uses by reference.
    auto paused = std::async(std::launch::async, [&] { return e->updater->Download(pause.get_token(), build); });
    // The pause must fall into the wait itself; requested earlier, it could stop the transfer
    // before the 503 was met.
    ASSERT_TRUE(e->awaitRetryIn());
    {
        // The lock is held only for this block, as the callback needs it too. The search must
        // succeed because awaitRetryIn has just seen such a record.
        std::lock_guard lock(e->mutex);
        const auto first = std::find_if(e->records.begin(), e->records.end(), [](const auto& p) { return p.RetryIn > 0; });
        EXPECT_EQ(first->RetryIn, 30);
        EXPECT_EQ(first->Stage, "downloading");
    }
    const auto pressed = std::chrono::steady_clock::now();
    pause.request_stop();
    ASSERT_EQ(paused.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 1s);
    const auto stopped = paused.get();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message(), "context canceled");
    EXPECT_EQ(proxy.connectionsFor("/download/"), 1) << "no try after the pause";

    // RESUME meets the same passing refusal; "Retry now" does not wait the 30 s.
    {
        // The paused run left records with RetryIn above 0. If they stayed, the next awaitRetryIn
        // would return at once and RetryNow could come before there is a wait to cut short.
        std::lock_guard lock(e->mutex);
        e->records.clear();
    }
    proxy.queue(FaultProxy::Fault::answer(503).onlyFor("/download/"));
    const auto resumedAt = std::chrono::steady_clock::now();
    auto resumed = std::async(std::launch::async, [&] { return e->updater->Download({}, build); });
    ASSERT_TRUE(e->awaitRetryIn());
    e->updater->RetryNow();
    ASSERT_EQ(resumed.wait_for(10s), std::future_status::ready) << "Retry now did not wake the range transfer";
    const auto done = resumed.get();
    ASSERT_TRUE(done.has_value()) << done.error().message();
    // Half of the 30 s wait, so finishing in time shows that RetryNow ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - resumedAt, 15s);
    {
        std::lock_guard lock(e->mutex);
        // Searches backwards for the newest "downloading" record; the assertion that follows keeps
        // rend() from being dereferenced.
        const auto ended = std::find_if(e->records.rbegin(), e->records.rend(),
                                        [](const auto& p) { return p.Stage == "downloading"; });
        ASSERT_NE(ended, e->records.rend());
        EXPECT_EQ(ended->RetryIn, 0) << "the last record no longer waits";
    }
    // data3.pak is the last of the four files and was made with seed 3.
    EXPECT_EQ(readFile(dir / "install" / "Tarvine.app/Contents/Resources/data3.pak"), sampleBytes(64 * 1024, 3));
}

}  // namespace
