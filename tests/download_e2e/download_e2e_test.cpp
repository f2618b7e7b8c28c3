// A launcher process killed with SIGKILL in the middle of a transfer leaves
// its partial file; the next launcher resumes it with a range request and
// installs a verified build.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_dist_server.hpp"
#include "support/launcher_process.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "updater/segment_record.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FakeDistServer;
using testing_support::endedBySignal;
using testing_support::exitedWith;
using testing_support::LauncherProcess;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Only a hung launcher reaches this.
constexpr auto kDeadlock = 60s;

// The fixed seed makes equal sizes give equal bytes, so a test can generate the expected content
// again instead of keeping it. Random bytes hardly compress, which keeps the archive near the size
// of its content.
std::string noise(std::size_t n) {
    std::mt19937 gen(42);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// The condition is tried before the first pause and then every 20 ms, so it must bear being called
// repeatedly. False means the time ran out; the deadline does not interrupt a call that hangs.
template <class Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadlock;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(DownloadJourney, KilledMidTransferThenResumedByTheNextLauncher) {
    TempDir home;
    const fs::path installDir = home / "Games/Tarvine";
    const fs::path partial = installDir / ".download/1.0.0_macos.zip.partial";
    const fs::path settings = home / "Library/Application Support/Tarvine/launcher.json";

    testing_support::ZipBuilder zip;
    zip.directory("Tarvine.app/");
    zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\nexit 0\n", 0100755);
    zip.file("Tarvine.app/Contents/Resources/world.pak", noise(2 << 20));
    zip.write(home / "build.zip");
    const std::string archive = readFile(home / "build.zip");
    fs::remove(home / "build.zip");

    FakeDistServer server;
    server.publish("1.0.0", archive);
    const std::size_t cutPoint = 700000;
    // Queued before the launcher starts, so its first download request meets the stall. The cut at
    // 700000 lies well inside the archive of roughly 2 MiB.
    server.queue(FakeDistServer::Answer::stallAt(cutPoint));

    writeFile(settings, nlohmann::json{{"dist_server_url", server.url()},
                                       {"install_path", installDir.string()},
                                       {"current_version", ""}}
                            .dump());
    // HOME keeps the launcher's files inside the temporary directory, and the process id gives
    // parallel test processes different credential accounts.
    const std::map<std::string, std::string> env = {
        {"HOME", home.path().string()},
        {"TARVINE_CREDENTIAL_ACCOUNT", "download-e2e-" + std::to_string(::getpid())},
    };

    {
        LauncherProcess first({.executable = TARVINE_LAUNCHER_EXE, .env = env});
        ASSERT_TRUE(first.ready());
        EXPECT_EQ(first.call("StartDownload"), (nlohmann::json{{"result", nullptr}}));
        ASSERT_TRUE(server.waitForStall());
        // The server stalling only says that the bytes were sent. The launcher may still be
        // writing them, so the kill waits until the file has its full 700000 bytes.
        ASSERT_TRUE(eventually([&] {
            std::error_code ec;
            return fs::file_size(partial, ec) == cutPoint && !ec;
        })) << "the partial file never reached the stall point";
        // SIGKILL cannot be caught, so the launcher gets no chance to tidy up or record anything
        // more.
        EXPECT_TRUE(endedBySignal(first.stop(SIGKILL)));
    }
    server.releaseStalls();
    EXPECT_EQ(readFile(partial), archive.substr(0, cutPoint));
    EXPECT_EQ(nlohmann::json::parse(readFile(settings))["current_version"], "");

    LauncherProcess second({.executable = TARVINE_LAUNCHER_EXE, .env = env});
    ASSERT_TRUE(second.ready());
    EXPECT_EQ(second.call("StartDownload"), (nlohmann::json{{"result", nullptr}}));
    // StartDownload answers before the transfer is done, as the stalled first run showed, so
    // completion has to be polled for.
    ASSERT_TRUE(eventually([&] { return second.call("GetInstallInfo")["result"]["currentVersion"] == "1.0.0"; }));

    auto requests = server.downloadRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].hasHeader("Range"));
    // The range starts at the first missing byte, 700000, and is open-ended: one request fetches
    // the rest, and nothing already on disk is asked for again.
    EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(cutPoint) + "-");
    EXPECT_EQ(readFile(installDir / "Tarvine.app/Contents/Resources/world.pak"), noise(2 << 20));
    // The working directory goes once the build is installed, partial file included.
    EXPECT_FALSE(fs::exists(installDir / ".download"));
    EXPECT_EQ(nlohmann::json::parse(readFile(settings))["current_version"], "1.0.0");
    EXPECT_EQ(second.call("GetInstallInfo")["result"]["gameInstalled"], true);
    EXPECT_TRUE(exitedWith(second.stop(SIGTERM), 0));
}

TEST(DownloadJourney, ALargeBuildKilledMidTransferIsFinishedFromWhatItsRecordSays) {
    TempDir home;
    const fs::path installDir = home / "Games/Tarvine";
    const fs::path partial = installDir / ".download/2.0.0_macos.zip.partial";
    const fs::path settings = home / "Library/Application Support/Tarvine/launcher.json";

    // Large enough to come in pieces over several connections.
    testing_support::ZipBuilder zip;
    zip.directory("Tarvine.app/");
    zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\nexit 0\n", 0100755);
    // Stored without compression, so the archive is at least 12 MiB.
    zip.file("Tarvine.app/Contents/Resources/world.pak", noise(12 << 20), testing_support::ZipMethod::Store);
    zip.write(home / "build.zip");
    const std::string archive = readFile(home / "build.zip");
    fs::remove(home / "build.zip");
    const auto size = static_cast<std::int64_t>(archive.size());

    FakeDistServer server;
    server.publish("2.0.0", archive);
    // The first piece stops after this much; the other connections finish theirs.
    const std::int64_t stallPoint = 500000;
    server.queue(FakeDistServer::Answer::stallAt(static_cast<std::size_t>(stallPoint)));
    writeFile(settings, nlohmann::json{{"dist_server_url", server.url()},
                                       {"install_path", installDir.string()},
                                       {"current_version", ""}}
                            .dump());
    const std::map<std::string, std::string> env = {
        {"HOME", home.path().string()},
        {"TARVINE_CREDENTIAL_ACCOUNT", "download-e2e-" + std::to_string(::getpid())},
    };

    // Declared outside the block because the spans seen just before the kill decide what the
    // second launcher is expected to ask for.
    updater::ByteSpans held;
    {
        LauncherProcess first({.executable = TARVINE_LAUNCHER_EXE, .env = env});
        ASSERT_TRUE(first.ready());
        EXPECT_EQ(first.call("StartDownload"), (nlohmann::json{{"result", nullptr}}));
        ASSERT_TRUE(server.waitForStall());
        // Killed once the record names everything but the rest of the stalled piece.
        ASSERT_TRUE(eventually([&] {
            // Overwritten on each poll. The wait ends when the unbroken start is exactly 500000
            // bytes long and a single gap remains, so that gap begins at 500000 and everything
            // after it is held.
            held = updater::heldBytes(partial.string(), size);
            return held.prefix() == stallPoint && held.missing(size).size() == 1;
        })) << "the record never showed the other pieces";
        EXPECT_TRUE(endedBySignal(first.stop(SIGKILL)));
    }
    server.releaseStalls();
    // Marks where the first launcher's requests end, so the loop below looks only at those of the
    // second.
    const std::size_t before = server.downloadRequests().size();
    const updater::ByteSpan missing = held.missing(size).front();
    EXPECT_EQ(missing.begin, stallPoint);

    LauncherProcess second({.executable = TARVINE_LAUNCHER_EXE, .env = env});
    ASSERT_TRUE(second.ready());
    EXPECT_EQ(second.call("StartDownload"), (nlohmann::json{{"result", nullptr}}));
    ASSERT_TRUE(eventually([&] { return second.call("GetInstallInfo")["result"]["currentVersion"] == "2.0.0"; }));

    // Only the rest of the stalled piece was asked for, each byte once.
    const auto requests = server.downloadRequests();
    updater::ByteSpans asked;
    std::int64_t total = 0;
    for (std::size_t i = before; i < requests.size(); ++i) {
        const std::string range = requests[i].header("Range");
        ASSERT_TRUE(range.starts_with("bytes=")) << range;
        const auto dash = range.find('-');
        // The header's end is inclusive while spans are half-open, hence the + 1. For example,
        // "bytes=500000-999999" adds 500000 up to 1000000 and counts 500000 bytes.
        const std::int64_t first = std::stoll(range.substr(6, dash - 6)), last = std::stoll(range.substr(dash + 1));
        asked.add(first, last + 1);
        total += last + 1 - first;
    }
    EXPECT_EQ(asked.spans(), (std::vector<updater::ByteSpan>{missing}));
    // The merged spans show that the gap was covered and nothing outside it requested. The sum
    // rules out repeats, since overlapping requests would merge into the same span but raise the
    // total.
    EXPECT_EQ(total, missing.size());
    EXPECT_EQ(readFile(installDir / "Tarvine.app/Contents/Resources/world.pak"), noise(12 << 20));
    EXPECT_FALSE(fs::exists(installDir / ".download"));
    EXPECT_TRUE(exitedWith(second.stop(SIGTERM), 0));
}

}  // namespace
