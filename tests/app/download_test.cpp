// The service's game-build operations: the update check, and the download
// task started, paused, resumed and discarded through App, reported by events.
// The journeys run the whole path against a misbehaving loopback server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "dist_service_env.hpp"
#include "net/retry.hpp"
#include "net/time_limits.hpp"
#include "support/fake_dist_server.hpp"
#include "support/recording_context.hpp"
#include "support/sockets.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeDistServer;
using testing_support::readFile;
using testing_support::RecordedEvent;
using testing_support::TempDir;
using testing_support::writeFile;
using testing_support::ZipBuilder;

// Drives App's update check, download, limits and verify through a loopback server whose queued
// answers stall, cut or corrupt a transfer. Most tests publish an archive, call start(), which
// loads the settings and so must come after they are written, and then StartDownload, which
// queries the server itself and leaves the transfer to a task. The task's result arrives as a
// final event, collected by its position; start() makes a new context, so positions begin again at
// one. The polling here covers the gap between bytes sent and bytes on disk, and gives up silently
// after about 20 seconds.
void waitForFileSize(const fs::path& path, std::uintmax_t size) {
    for (int i = 0; i < 4000; ++i) {
        std::error_code ec;
        if (fs::file_size(path, ec) >= size && !ec) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The standard fixes the output of mt19937, so equal sizes and seeds give equal bytes on every
// run. The verify test relies on this when it regenerates the expected data file instead of
// keeping a copy.
std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

class DownloadService : public app_test::DistServiceEnv {
protected:
    DownloadService() : DistServiceEnv("download") {}
    // The base must run first, since writeSettings needs the redirected HOME and the install
    // folder it sets. The installed version \"0.9\" is what later checks look for when a failed
    // task must have left the settings alone.
    void SetUp() override {
        DistServiceEnv::SetUp();
        writeSettings("0.9");
        // Lost connections are retried at once here; tests of the waits set their own.
        net::setRetrySchedule(net::RetrySchedule{{std::chrono::milliseconds(20)}, std::chrono::seconds(3)});
        net::setTimeLimits(net::TimeLimits{});
    }
    // The schedule and the limits are set through free functions and not per service, so a test's
    // short values would carry over into the next test if they were not put back.
    void TearDown() override {
        net::setRetrySchedule(net::RetrySchedule{});
        net::setTimeLimits(net::TimeLimits{});
        DistServiceEnv::TearDown();
    }

    // A build whose executable prints its label, and a data file that does not compress.
    std::string buildArchive(const std::string& label, std::size_t dataBytes = 400000) {
        // The label ends up in the executable, in version.txt and in the name of the temporary
        // zip, so it must be usable in a file name. The archive holds three files and one
        // directory entry, which is where the count of three in the verify results comes from. The
        // data file is the same for every label of equal size, because the seed is fixed.
        ZipBuilder zip;
        zip.directory("Tarvine.app/");
        zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\necho " + label + "\n", 0100755);
        zip.file("Tarvine.app/Contents/Resources/data.bin", noise(dataBytes, 7));
        zip.file("version.txt", label);
        return archiveBytes(zip, label);
    }
    // The published bytes stay in archive_ so that tests can compare a partial file with their
    // beginning, compute their digest or use their size.
    void publish(const std::string& version) {
        archive_ = buildArchive(version);
        server_.publish(version, archive_);
    }

    fs::path staging() const { return installDir_ / ".download"; }
    // For version 2.0 this is .download/2.0_macos.zip.partial under the install folder. Its size
    // is the offset from which a later start asks the server to continue.
    fs::path partial(const std::string& version) const { return staging() / (version + "_macos.zip.partial"); }

    // Waits for the n-th final event and returns it.
    RecordedEvent waitForOutcome(std::size_t n) {
        // Completions and errors are counted together from one, so a test that has already seen a
        // failure waits for outcome 2 after its next start. On a timeout the placeholder event is
        // returned, which makes the caller's check of the name fail instead of indexing past the
        // end.
        EXPECT_TRUE(ctx_->waitFor(std::vector<std::string>{"download:complete", "download:error"}, n, std::chrono::seconds(60)));
        auto all = outcomes();
        return all.size() >= n ? all[n - 1] : RecordedEvent{"<none>", std::nullopt};
    }
    // Works only for events that carry a string or nothing. The argument of verify:complete is an
    // object, on which get<std::string> would throw.
    static std::string text(const RecordedEvent& e) { return e.arg ? e.arg->get<std::string>() : "<no argument>"; }

    // An install counts as finished only when the files, the removal of the staging folder, the
    // version in memory and the version on disk all agree. The last check searches the raw text,
    // so it also depends on the single space after the colon in the saved JSON.
    void expectInstalled(const std::string& version) {
        EXPECT_EQ(readFile(installDir_ / "version.txt"), version);
        EXPECT_EQ(readFile(installDir_ / "Tarvine.app/Contents/MacOS/Tarvine"), "#!/bin/sh\necho " + version + "\n");
        EXPECT_FALSE(fs::exists(staging()));
        EXPECT_EQ(service_->settings()->get().CurrentVersion, version);
        EXPECT_NE(readFile(settingsPath()).find("\"current_version\": \"" + version + "\""), std::string::npos);
    }

    std::string archive_;
};

// ---- the update check ----------------------------------------------------

TEST_F(DownloadService, CheckForUpdateComparesVersionTextsOnly) {
    struct Case {
        std::string installed;
        std::string published;
        bool available;
    };
    // Any difference between the two texts counts as an update, with no notion of newer or older:
    // \"1.0\" and \"1.0.0\" differ, and so do \"v2\" and \"V2\". Only the identical pair reports
    // none.
    const Case cases[] = {
        {"1.0.10", "1.0.9", true},  // older on the server still counts
        {"1.0.9", "1.0.10", true},
        {"1.0", "1.0", false},
        {"1.0", "1.0.0", true},
        {"", "1.0", true},
        {"v2", "V2", true},
    };
    for (const auto& c : cases) {
        writeSettings(c.installed);
        // The digest and size are given by hand and do not belong to the three-byte body, so
        // finding them in the result shows that the check passes on what the server announced and
        // does not look at the archive.
        server_.publish(c.published, "zip", "abcd", 1234);
        auto& service = start();
        auto info = service.CheckForUpdate();
        ASSERT_TRUE(info.has_value()) << info.error().message();
        EXPECT_EQ(info->Available, c.available) << c.installed << " vs " << c.published;
        EXPECT_EQ(info->LatestVersion, c.published);
        EXPECT_EQ(info->CurrentVersion, c.installed);
        EXPECT_EQ(info->Size, 1234);
        EXPECT_EQ(info->SHA256, "abcd");
    }
}

TEST_F(DownloadService, CheckForUpdateWithNothingPublished) {
    server_.setLatestAnswer(404, "");
    auto info = start().CheckForUpdate();
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(nlohmann::json(*info),
              (nlohmann::json{{"available", false}, {"latestVersion", ""}, {"currentVersion", "0.9"}, {"size", 0},
                              {"sha256", ""}, {"downloadSize", 0}, {"refused", ""}, {"channel", "live"},
                              {"notes", ""}}));
}

TEST_F(DownloadService, CheckForUpdateWithAnEnvelopeButNoData) {
    server_.setLatestAnswer(200, R"({"status":"maintenance"})");
    auto info = start().CheckForUpdate();
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_TRUE(info->Available);  // "" differs from "0.9"
    EXPECT_EQ(info->LatestVersion, "");

    // The missing version still goes through the text comparison: against an empty installed
    // version the two are equal, so the same server answer now means no update.
    writeSettings("");
    info = start().CheckForUpdate();
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->Available);
}

TEST_F(DownloadService, QueryFailuresReachTheCallerUnchanged) {
    server_.setLatestAnswer(500, "oops");
    auto& service = start();
    auto info = service.CheckForUpdate();
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message(), "server returned status 500");

    // StartDownload makes its own query before it returns, so a failed query is the result of the
    // call. No task has begun at that point, which is why no event and no archive request may
    // appear.
    auto started = service.StartDownload();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message(), "server returned status 500");
    // The answer is valid JSON, but 1.5 is not a whole number of bytes, so it must be refused as a
    // parse failure and not rounded.
    server_.setLatestAnswer(200, R"({"data":{"size":1.5}})");
    started = service.StartDownload();
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().message().starts_with("failed to parse response: ")) << started.error().message();
    EXPECT_TRUE(ctx_->events().empty());
    EXPECT_TRUE(server_.downloadRequests().empty());
}

// ---- starting, pausing, resuming, discarding -----------------------------

TEST_F(DownloadService, StartDownloadInstallsAndReportsThroughEvents) {
    publish("1.4.2");
    auto& service = start();
    ASSERT_TRUE(service.StartDownload().has_value());
    auto outcome = waitForOutcome(1);
    ASSERT_EQ(outcome.name, "download:complete") << text(outcome);
    EXPECT_EQ(text(outcome), "1.4.2");
    expectInstalled("1.4.2");

    auto events = ctx_->events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.back().name, "download:complete");
    // Everything before the last event must be progress with the full set of seven keys, so the
    // page can read any of them without testing for it. No connection was lost here, hence retryIn
    // stays 0 throughout.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        ASSERT_EQ(events[i].name, "download:progress");
        ASSERT_TRUE(events[i].arg.has_value());
        const auto& p = *events[i].arg;
        EXPECT_EQ(p.size(), 7u);
        EXPECT_TRUE(p.contains("stage") && p.contains("bytesDownloaded") && p.contains("totalBytes") &&
                    p.contains("percent") && p.contains("speed") && p.contains("retryIn") && p.contains("eta"))
            << p.dump();
        EXPECT_EQ(p["retryIn"], 0);
    }
    EXPECT_EQ((*events[0].arg)["stage"], "downloading");

    // The same running service must already compare against the version it has just installed,
    // without being restarted.
    auto info = service.CheckForUpdate();
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->Available);
}

// A file of the player's where the new build ships one: kept aside, and the
// page is told which, just before the completion.
TEST_F(DownloadService, APlayersFileInTheWayIsKeptAsideAndThePageIsTold) {
    publish("1.0");
    auto& service = start();
    ASSERT_TRUE(service.StartDownload().has_value());
    ASSERT_EQ(waitForOutcome(1).name, "download:complete");
    // Build 1.0 ships no keys.ini, so a file of that name can only be the player's. Build 2.0 does
    // ship one, and that creates the conflict.
    const fs::path settingsFile = installDir_ / "Tarvine.app/Contents/Resources/keys.ini";
    writeFile(settingsFile, "my own key bindings");

    ZipBuilder two;
    two.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\necho 2.0\n", 0100755);
    two.file("Tarvine.app/Contents/Resources/keys.ini", "default key bindings");
    two.file("version.txt", "2.0");
    server_.publish("2.0", archiveBytes(two, "2.0"));
    ASSERT_TRUE(service.StartDownload().has_value());
    auto outcome = waitForOutcome(2);
    ASSERT_EQ(outcome.name, "download:complete") << text(outcome);
    EXPECT_EQ(text(outcome), "2.0");

    const auto events = ctx_->events();
    ASSERT_GE(events.size(), 2u);
    // The last event is the completion, so the notice must sit directly before it. Both paths in
    // it are relative to the install folder.
    EXPECT_EQ(events[events.size() - 2],
              (RecordedEvent{"download:keptaside",
                             nlohmann::json::array({{{"path", "Tarvine.app/Contents/Resources/keys.ini"},
                                                     {"keptAs", "Tarvine.app/Contents/Resources/keys.ini.player-1"}}})}));
    EXPECT_EQ(ctx_->eventsNamed("download:keptaside").size(), 1u);
    EXPECT_EQ(readFile(settingsFile), "default key bindings");
    EXPECT_EQ(readFile(settingsFile.string() + ".player-1"), "my own key bindings");
}

// The player started the launcher twice: the second is told, as the events
// of the operation it tried, and changes nothing of the first's download.
TEST_F(DownloadService, ASecondLauncherOnTheSameGameIsToldAnotherIsUpdatingIt) {
    publish("2.0");
    server_.queue(FakeDistServer::Answer::stallAt(50000));
    auto& first = start();
    ASSERT_TRUE(first.StartDownload().has_value());
    ASSERT_TRUE(server_.waitForStall());
    waitForFileSize(partial("2.0"), 50000);

    // Declared outside the block because the second App uses it until it is destroyed, and because
    // its events are read after that.
    testing_support::RecordingContext otherEvents;
    {
        app::App other;
        other.startup(otherEvents);
        // The call itself succeeds: the second launcher learns of the first only inside its task,
        // as an event. Within a single App a second start is refused by the return value instead.
        ASSERT_TRUE(other.StartDownload().has_value());
        ASSERT_TRUE(otherEvents.waitFor(std::vector<std::string>{"download:complete", "download:error"}, 1, std::chrono::seconds(60)));
        ASSERT_TRUE(other.VerifyGame().has_value());
        ASSERT_TRUE(otherEvents.waitFor(std::vector<std::string>{"verify:complete", "verify:error"}, 1, std::chrono::seconds(60)));
        other.DiscardDownload();
    }
    EXPECT_EQ(otherEvents.eventsNamed("download:error"),
              (std::vector<RecordedEvent>{{"download:error", nlohmann::json("another launcher is updating this game")}}));
    EXPECT_EQ(otherEvents.eventsNamed("verify:error"),
              (std::vector<RecordedEvent>{{"verify:error", nlohmann::json("another launcher is updating this game")}}));
    // Only the first launcher's request reached the server, so the second was turned away before
    // it fetched anything.
    EXPECT_EQ(server_.downloadRequests().size(), 1u);
    EXPECT_EQ(fs::file_size(partial("2.0")), 50000u) << "the second launcher changed the first's partial file";

    server_.releaseStalls();
    ASSERT_EQ(waitForOutcome(1).name, "download:complete");
    expectInstalled("2.0");
}

TEST_F(DownloadService, NothingPublishedStartsNoTask) {
    server_.setLatestAnswer(404, "");
    auto& service = start();
    auto started = service.StartDownload();
    // CheckForUpdate treats the same 404 as an ordinary empty answer. Here it has to be an error,
    // because there is nothing to download.
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message(), "no build is published for macos");
    EXPECT_TRUE(ctx_->events().empty());
    // The refusal does not leave the service thinking a download runs.
    publish("1.0");
    ASSERT_TRUE(service.StartDownload().has_value());
    EXPECT_EQ(waitForOutcome(1).name, "download:complete");
}

TEST_F(DownloadService, SecondStartWhileRunningIsRefused) {
    publish("2.0");
    // A queued answer serves one download request. The first transfer therefore hangs after 50000
    // bytes, while the start after the cancel gets the normal archive.
    server_.queue(FakeDistServer::Answer::stallAt(50000));
    auto& service = start();
    ASSERT_TRUE(service.StartDownload().has_value());
    ASSERT_TRUE(server_.waitForStall());

    auto second = service.StartDownload();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "a download is already running");
    EXPECT_EQ(server_.downloadRequests().size(), 1u);

    service.CancelDownload();
    auto outcome = waitForOutcome(1);
    EXPECT_EQ(outcome.name, "download:error");
    server_.releaseStalls();
    // Once the task has ended, a start is accepted again.
    ASSERT_TRUE(service.StartDownload().has_value());
    EXPECT_EQ(waitForOutcome(2).name, "download:complete");
    expectInstalled("2.0");
}

// A hidden window must not slow a download down (App Nap on macOS): the
// system is told for as long as the task runs, and told it has ended before
// the page hears of the end.
TEST_F(DownloadService, TheSystemIsToldOfADownloadOrVerifyExactlyWhileItRuns) {
    publish("2.1");
    server_.queue(FakeDistServer::Answer::stallAt(50000));
    auto& service = start();
    EXPECT_EQ(activities_.held(), 0);
    ASSERT_TRUE(service.StartDownload().has_value());
    ASSERT_TRUE(server_.waitForStall());
    // The stall keeps the task alive for certain, so this count cannot race with the end of the
    // download.
    EXPECT_EQ(activities_.held(), 1);

    service.CancelDownload();
    EXPECT_EQ(waitForOutcome(1).name, "download:error");
    EXPECT_EQ(activities_.held(), 0);
    server_.releaseStalls();

    ASSERT_TRUE(service.StartDownload().has_value());
    EXPECT_EQ(waitForOutcome(2).name, "download:complete");
    EXPECT_EQ(activities_.held(), 0);

    ASSERT_TRUE(service.VerifyGame().has_value());
    ASSERT_TRUE(ctx_->waitFor(std::vector<std::string>{"verify:complete", "verify:error"}));
    EXPECT_EQ(activities_.held(), 0);
    // One for the cancelled download, one for the completed download and one for the verify. A
    // task that announced itself twice would show here even if it also ended both.
    EXPECT_EQ(activities_.begun(), 3);
}

TEST_F(DownloadService, PauseAndResume) {
    publish("3.0");
    server_.queue(FakeDistServer::Answer::stallAt(100000));
    auto& service = start();
    ASSERT_TRUE(service.StartDownload().has_value());
    ASSERT_TRUE(server_.waitForStall());
    // The server stalling says only that it has sent the bytes. Cancelling before they are written
    // would leave a shorter partial file and make the exact offsets below unreliable.
    waitForFileSize(partial("3.0"), 100000);

    service.CancelDownload();
    auto paused = waitForOutcome(1);
    EXPECT_EQ(paused.name, "download:error");
    EXPECT_EQ(text(paused), "download interrupted: context canceled");
    server_.releaseStalls();
    EXPECT_EQ(fs::file_size(partial("3.0")), 100000u);
    // Cancelling again with nothing running changes nothing.
    service.CancelDownload();

    ASSERT_TRUE(service.StartDownload().has_value());
    auto resumed = waitForOutcome(2);
    ASSERT_EQ(resumed.name, "download:complete") << text(resumed);
    // The partial file holds bytes 0 to 99999, so the first byte still missing is number 100000.
    EXPECT_EQ(server_.downloadRequests().back().header("Range"), "bytes=100000-");
    expectInstalled("3.0");
    // Exactly one final event per task.
    EXPECT_EQ(outcomes().size(), 2u);
}

TEST_F(DownloadService, DiscardWhilePausedStartsOverFromByteZero) {
    publish("4.0");
    // Cut, then refused for good: the task ends with its partial file.
    server_.queue(FakeDistServer::Answer::cutAt(60000));
    server_.queue(FakeDistServer::Answer::withStatus(404));
    auto& service = start();
    ASSERT_TRUE(service.StartDownload().has_value());
    EXPECT_EQ(waitForOutcome(1).name, "download:error");
    ASSERT_TRUE(fs::exists(partial("4.0")));

    service.DiscardDownload();
    // Discarding removes the whole staging folder and not just the partial file, so the next start
    // has no offset to continue from and sends no Range header.
    EXPECT_FALSE(fs::exists(staging()));
    ASSERT_TRUE(service.StartDownload().has_value());
    ASSERT_EQ(waitForOutcome(2).name, "download:complete");
    EXPECT_FALSE(server_.downloadRequests().back().hasHeader("Range"));
    expectInstalled("4.0");
}

TEST_F(DownloadService, DiscardWhileRunningStopsTheTask) {
    publish("4.1");
    server_.queue(FakeDistServer::Answer::stallAt(30000));
    auto& service = start();
    ASSERT_TRUE(service.StartDownload().has_value());
    ASSERT_TRUE(server_.waitForStall());
    // No wait for the file size is needed, unlike in the pause test, because the partial file is
    // not going to be reused.
    service.DiscardDownload();
    auto outcome = waitForOutcome(1);
    EXPECT_EQ(outcome.name, "download:error");
    server_.releaseStalls();
    EXPECT_EQ(service.settings()->get().CurrentVersion, "0.9");
}

TEST_F(DownloadService, ShutdownStopsTheTransferAndKeepsThePartialFile) {
    publish("5.0");
    server_.queue(FakeDistServer::Answer::stallAt(80000));
    auto& service = start();
    ASSERT_TRUE(service.StartDownload().has_value());
    ASSERT_TRUE(server_.waitForStall());
    waitForFileSize(partial("5.0"), 80000);
    service.shutdown();
    // The task reports a shutdown with the same text as a pause. The partial file and the old
    // version in the settings both remain, so the next run of the launcher can go on from byte
    // 80000.
    auto outcome = waitForOutcome(1);
    EXPECT_EQ(text(outcome), "download interrupted: context canceled");
    server_.releaseStalls();
    EXPECT_EQ(fs::file_size(partial("5.0")), 80000u);
    EXPECT_NE(readFile(settingsPath()).find("\"current_version\": \"0.9\""), std::string::npos);
}

TEST_F(DownloadService, DestroyingTheServiceStopsARunningTask) {
    publish("5.1");
    server_.queue(FakeDistServer::Answer::stallAt(20000));
    auto& service = start();
    ASSERT_TRUE(service.StartDownload().has_value());
    ASSERT_TRUE(server_.waitForStall());
    waitForFileSize(partial("5.1"), 20000);
    // The context belongs to the fixture and outlives the service, so the task can still emit its
    // last event while it is being joined. After the join that event must already be recorded,
    // which is why the outcomes are read without waiting.
    service_.reset();  // joins the task, which must notice the service's stop
    server_.releaseStalls();
    auto all = outcomes();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(text(all[0]), "download interrupted: context canceled");
}

TEST_F(DownloadService, VersionWithASlashFailsInTheTask) {
    server_.publish("1.0/../../x", "zip");
    auto& service = start();
    // The start is accepted because the query itself went well. The version becomes part of the
    // partial file's name, so the task rejects the slash before it requests the archive.
    ASSERT_TRUE(service.StartDownload().has_value());
    auto outcome = waitForOutcome(1);
    EXPECT_EQ(outcome.name, "download:error");
    EXPECT_NE(text(outcome).find("must not contain \"/\""), std::string::npos) << text(outcome);
    EXPECT_TRUE(server_.downloadRequests().empty());
}

// ---- journeys -----------------------------------------------------------

TEST_F(DownloadService, FiveCutsInARowEndInAVerifiedInstallWithoutAnyCall) {
    publish("6.0");
    // Each figure counts the bytes of one response, not a position in the archive, so the offsets
    // add up: 30000, 80000, 100000, 190000 and 230000. The sum stays below the 400000 bytes of
    // incompressible data, so every cut falls inside the transfer, and the sixth request finishes
    // it.
    const std::size_t cuts[] = {30000, 50000, 20000, 90000, 40000};
    for (auto n : cuts) server_.queue(FakeDistServer::Answer::cutAt(n));
    auto& service = start();
    ASSERT_TRUE(service.StartDownload().has_value());
    ASSERT_EQ(waitForOutcome(1).name, "download:complete");
    expectInstalled("6.0");
    EXPECT_EQ(outcomes().size(), 1u);

    auto requests = server_.downloadRequests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_FALSE(requests[0].hasHeader("Range"));
    std::size_t offset = 0;
    for (std::size_t i = 1; i < 6; ++i) {
        offset += cuts[i - 1];
        EXPECT_EQ(requests[i].header("Range"), "bytes=" + std::to_string(offset) + "-");
    }
    // Each wait was announced, and each announcement was taken back.
    int waits = 0, ends = 0;
    for (const auto& e : ctx_->eventsNamed("download:progress")) {
        // A positive retryIn announces a wait, and exactly five are expected, so a wait is
        // announced once and not counted down. The end of a wait shows as zero retryIn and zero
        // speed with bytes already on disk. Other progress events may look the same, so that count
        // is only a lower bound.
        const auto retryIn = e.arg->at("retryIn").get<std::int64_t>();
        waits += retryIn > 0;
        ends += retryIn == 0 && e.arg->at("bytesDownloaded").get<std::int64_t>() > 0 &&
                e.arg->at("speed").get<double>() == 0 && e.arg->at("stage") == "downloading";
    }
    EXPECT_EQ(waits, 5);
    EXPECT_GE(ends, 5);
}

// ---- time limits -----------------------------------------------------------

// A socket that accepts connections (the kernel's backlog) and never answers.
class SilentServer {
public:
    // The zeroed port lets the kernel pick a free one, and getsockname then reads back which it
    // was. Since accept is never called, a client can connect and send its request but waits for
    // an answer until its own limit or a cancel ends the wait.
    SilentServer() {
        fd_ = testing_support::openStreamSocket();
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(DownloadService, SilentServerGivesAClearErrorWithinTheLimitAndTheNextStartWorks) {
    net::TimeLimits limits;
    // The stall limit is the shorter of the two and so ends the query first, which is why the
    // message expected below speaks of 0.4 s and not 0.8 s.
    limits.stall = std::chrono::milliseconds(400);
    limits.query = std::chrono::milliseconds(800);
    net::setTimeLimits(limits);
    publish("5.5");
    SilentServer silent;
    auto& service = start();
    service.SetDistServerURL(silent.url());

    // This local hides the fixture's start() for the rest of the test, so the service has to be
    // obtained before it.
    const auto start = std::chrono::steady_clock::now();
    auto started = service.StartDownload();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message(), "failed to check for updates: connection stalled: no data for 0.4 s");
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_FALSE(service.CheckForUpdate().has_value());

    // The claim was given back: the next start runs.
    service.SetDistServerURL(server_.url());
    ASSERT_TRUE(service.StartDownload().has_value());
    ASSERT_EQ(waitForOutcome(1).name, "download:complete");
    expectInstalled("5.5");
}

TEST_F(DownloadService, PauseEndsAHangingUpdateCheckAtOnce) {
    publish("5.6");
    SilentServer silent;
    auto& service = start();
    service.SetDistServerURL(silent.url());
    core::Status started;
    std::atomic<bool> returned = false;
    // StartDownload blocks while its query hangs, so it needs a thread of its own. The status is
    // written there and read only after the join. Nothing before the join may leave the test
    // early, as destroying a joinable std::thread ends the process; hence EXPECT and not ASSERT.
    std::thread caller([&] {
        started = service.StartDownload();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned);
    const auto paused = std::chrono::steady_clock::now();
    // The call has not returned and no task exists yet, so the cancel handle must already be in
    // place while the query runs.
    service.CancelDownload();
    caller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - paused, std::chrono::seconds(2));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message(), "failed to check for updates: context canceled");

    service.SetDistServerURL(server_.url());
    ASSERT_TRUE(service.StartDownload().has_value());
    ASSERT_EQ(waitForOutcome(1).name, "download:complete");
}

// ---- bandwidth limits ------------------------------------------------------

TEST_F(DownloadService, TransferLimitsAreKeptBesideTheSettingsFile) {
    auto& service = start();
    const auto none = service.GetTransferLimits();
    EXPECT_EQ(none.DownloadBytesPerSecond, 0);
    EXPECT_EQ(none.UploadBytesPerSecond, 0);
    const std::string settingsBefore = readFile(settingsPath());

    auto set = service.SetTransferLimits(nlohmann::json{{"downloadBytesPerSecond", 500000}});
    ASSERT_TRUE(set.has_value()) << set.error().message();
    EXPECT_EQ(set->DownloadBytesPerSecond, 500000);
    EXPECT_EQ(set->UploadBytesPerSecond, 0);
    // Only the upload figure is given. A key that is left out keeps its earlier value, so the
    // download limit must still be 500000.
    set = service.SetTransferLimits(nlohmann::json{{"uploadBytesPerSecond", 64000}});
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->DownloadBytesPerSecond, 500000);

    struct Refused {
        nlohmann::json value;
        std::string message;
    };
    const Refused refused[] = {
        {{{"downloadBytesPerSecond", -1}}, "\"downloadBytesPerSecond\" must not be negative"},
        {{{"uploadBytesPerSecond", 1.5}}, "\"uploadBytesPerSecond\" must be a whole number of bytes per second"},
        {{{"downloadBytesPerSecond", "fast"}}, "\"downloadBytesPerSecond\" must be a whole number of bytes per second"},
        {nlohmann::json::array(), "transfer limits must be an object"},
    };
    // Each refusal must leave the stored limits as they were; the comparison with preferences.json
    // further down would show a value that slipped through.
    for (const auto& r : refused) {
        auto answer = service.SetTransferLimits(r.value);
        ASSERT_FALSE(answer.has_value()) << r.value.dump();
        EXPECT_EQ(answer.error().message(), r.message);
    }

    EXPECT_EQ(readFile(settingsPath()), settingsBefore);
    const auto saved = nlohmann::json::parse(readFile(settingsPath().parent_path() / "preferences.json"));
    EXPECT_EQ(saved, (nlohmann::json{{"downloadBytesPerSecond", 500000}, {"uploadBytesPerSecond", 64000}}));

    // A new start reads them back.
    auto& again = start();
    EXPECT_EQ(again.GetTransferLimits().DownloadBytesPerSecond, 500000);
    EXPECT_EQ(again.GetTransferLimits().UploadBytesPerSecond, 64000);
}

TEST_F(DownloadService, DownloadLimitHoldsWithinATenthOverTenSeconds) {
    constexpr std::int64_t rate = 300000;
    // Ten seconds' worth of incompressible data, 3,000,000 bytes, so the archive cannot shrink and
    // shorten the run.
    archive_ = buildArchive("5.7", static_cast<std::size_t>(rate * 10));
    server_.publish("5.7", archive_);
    auto& service = start();
    ASSERT_TRUE(service.SetTransferLimits(nlohmann::json{{"downloadBytesPerSecond", rate}}).has_value());

    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(service.StartDownload().has_value());
    // Verifying and installing a few megabytes add well under the tolerance.
    ASSERT_TRUE(ctx_->waitFor("download:complete", 1, std::chrono::seconds(60)));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double achieved = static_cast<double>(archive_.size()) / seconds;
    std::cout << "[ measure ] " << archive_.size() << " bytes at a limit of " << rate << " B/s took " << seconds
              << " s: " << achieved << " B/s\n";
    // The tolerance is 30000 B/s either way, so a run of roughly 9.1 to 11.1 seconds passes. The
    // time includes the query, the check and the install, which can only lower the figure.
    EXPECT_NEAR(achieved, static_cast<double>(rate), rate * 0.1);
    // The smoothed time left was known during the transfer and came down to 0.
    std::int64_t lastEta = -1;
    // Negative values of eta are passed over as not yet known. The last one kept must be 0 or 1
    // second.
    for (const auto& e : ctx_->eventsNamed("download:progress"))
        if (e.arg->at("stage") == "downloading" && e.arg->at("eta").get<std::int64_t>() >= 0) lastEta = e.arg->at("eta");
    EXPECT_GE(lastEta, 0);
    EXPECT_LE(lastEta, 1);
}

TEST_F(DownloadService, CorruptedByteIsCaughtAndTheNextStartBeginsAtZero) {
    publish("7.0");
    // The position is taken from archive_, so publish has to come first. The archive keeps its
    // full length and only its content is wrong, so only the digest can reveal the damage.
    server_.queue(FakeDistServer::Answer::corrupt(archive_.size() / 3));
    auto& service = start();
    ASSERT_TRUE(service.StartDownload().has_value());
    auto outcome = waitForOutcome(1);
    ASSERT_EQ(outcome.name, "download:error");
    EXPECT_TRUE(text(outcome).starts_with("SHA256 mismatch: expected " + testing_support::sha256Hex(archive_)))
        << text(outcome);
    // After an interruption the partial file is kept, but after a mismatch it must go: continuing
    // from it would keep the wrong byte and fail the check again.
    EXPECT_FALSE(fs::exists(partial("7.0")));
    EXPECT_FALSE(fs::exists(installDir_ / "version.txt"));

    ASSERT_TRUE(service.StartDownload().has_value());
    ASSERT_EQ(waitForOutcome(2).name, "download:complete");
    EXPECT_FALSE(server_.downloadRequests().back().hasHeader("Range"));
    expectInstalled("7.0");
}

// Restores the file size limit of the process when the test ends.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of killing the process
        rlimit limited = saved;
        // Only the soft limit is lowered. With the hard limit untouched, the destructor can raise
        // the soft one again without special rights. The signal is ignored before this takes
        // effect, so no write can meet the limit with the default action still set.
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, SIG_DFL);
    }
    rlimit saved{};
};

TEST_F(DownloadService, FullDiskInterruptsAndKeepsThePartialFileAndTheSettings) {
    publish("8.0");
    auto& service = start();
    const std::string settingsBefore = readFile(settingsPath());
    {
        // The limit applies to every file the process writes, so the block is kept as small as
        // possible and ends before the resume. It makes a write fail partway like a full disk, but
        // the system's text for it is \"File too large\".
        FileSizeLimit limit(150000);
        ASSERT_TRUE(service.StartDownload().has_value());
        auto outcome = waitForOutcome(1);
        ASSERT_EQ(outcome.name, "download:error");
        EXPECT_EQ(text(outcome), "download interrupted: write " + partial("8.0").string() + ": File too large");
    }
    // The file must be filled right up to the limit, with the bytes of the archive and nothing
    // else. A length that did not match its content would spoil the resume at byte 150000.
    EXPECT_EQ(fs::file_size(partial("8.0")), 150000u);
    EXPECT_EQ(readFile(partial("8.0")), archive_.substr(0, 150000));
    EXPECT_EQ(readFile(settingsPath()), settingsBefore);
    EXPECT_EQ(service.settings()->get().CurrentVersion, "0.9");

    // With room again, the next start continues where the disk filled up.
    ASSERT_TRUE(service.StartDownload().has_value());
    ASSERT_EQ(waitForOutcome(2).name, "download:complete");
    EXPECT_EQ(server_.downloadRequests().back().header("Range"), "bytes=150000-");
    expectInstalled("8.0");
}

// Free space is checked before anything is fetched: a build that cannot fit
// is refused with the figures, and nothing is written.
TEST_F(DownloadService, NotEnoughDiskSpaceIsRefusedBeforeAnyTransfer) {
    // A real full file system: a 1 MiB tmpfs as the install directory.
    fs::create_directories(installDir_);
    // Mounting needs privileges that an ordinary test run may lack, and the test is then skipped,
    // not failed. The guard that unmounts is created only after this succeeds, so a skipped run
    // never tries to unmount.
    if (::mount("tarvine-test", installDir_.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        fs::path dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{installDir_};

    // 2 << 20 is 2,097,152 bytes, which reads as 2.1 MB in units of a million bytes. As the data
    // does not compress, the archive cannot fit into a file system of 1 MiB.
    archive_ = buildArchive("8.1", 2 << 20);
    server_.publish("8.1", archive_);
    auto& service = start();
    ASSERT_TRUE(service.StartDownload().has_value());
    auto outcome = waitForOutcome(1);
    ASSERT_EQ(outcome.name, "download:error");
    // The free space is matched loosely because it depends on the file system's own use. The
    // install path goes into the pattern as it is, so it must contain no characters that break the
    // expression.
    EXPECT_THAT(text(outcome), ::testing::MatchesRegex("not enough disk space: 2\\.1 MB needed on " + installDir_.string() +
                                                       ", [0-9.]+ (KB|MB) free"));
    EXPECT_FALSE(fs::exists(partial("8.1")));
    EXPECT_TRUE(server_.downloadRequests().empty());
    EXPECT_EQ(service.settings()->get().CurrentVersion, "0.9");
}

TEST_F(DownloadService, HostileArchivesNeverWriteOutsideTheInstallDirectory) {
    struct Case {
        const char* name;
        std::function<void(ZipBuilder&)> add;
    };
    const Case cases[] = {
        {"climbs with ..", [](ZipBuilder& z) { z.file("../../escaped.txt", "x"); }},
        {"climbs inside a path", [](ZipBuilder& z) { z.file("Tarvine.app/../../../escaped.txt", "x"); }},
        {"directory that climbs", [](ZipBuilder& z) { z.directory("../escaped-dir/"); }},
        {"absolute name", [](ZipBuilder& z) { z.file("/tmp/escaped-absolute.txt", "x"); }},
        {"through a link entry",
         [](ZipBuilder& z) {
             // This takes two entries: the first makes a link to the parent directory, and the
             // second has a harmless-looking name that would pass through that link.
             z.symlink("link", "..");
             z.file("link/escaped.txt", "x");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty install folder, so files or links left by an earlier
        // archive cannot affect the result.
        fs::remove_all(installDir_);
        ZipBuilder zip;
        // Ordinary entries stand before and after the hostile one, so it is met in the middle of
        // an extraction already under way.
        zip.file("first.txt", "fine");
        c.add(zip);
        zip.file("last.txt", "fine");
        auto path = home_.path() / "hostile.zip";
        zip.write(path);
        // Subtracting the array's start from the element's address gives its index, evil-0 to
        // evil-4. This works only because the loop takes c by reference; a copy would have an
        // unrelated address.
        const std::string version = std::string("evil-") + std::to_string(&c - cases);
        server_.publish(version, readFile(path));
        fs::remove(path);

        auto& service = start();
        ASSERT_TRUE(service.StartDownload().has_value());
        auto outcome = waitForOutcome(1);
        // Whatever the outcome, nothing the archive names lands outside the install directory.
        const auto install = fs::weakly_canonical(installDir_).string() + "/";
        // The whole temporary HOME is searched, since a climbing name would land in one of the
        // install folder's parents. Both sides are made canonical, so a file reached through a
        // link is judged by where it really lies. The slash at the end of the prefix keeps a
        // sibling such as Tarvine-old from passing as inside.
        for (auto it = fs::recursive_directory_iterator(home_.path()); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename().string().find("escaped") == std::string::npos) continue;
            EXPECT_TRUE(fs::weakly_canonical(it->path()).string().starts_with(install))
                << "written outside the install directory: " << it->path();
        }
        // An absolute name would fall outside HOME, where the search above does not look, so it
        // needs a check of its own.
        EXPECT_FALSE(fs::exists("/tmp/escaped-absolute.txt"));
        if (outcome.name == "download:error") {
            EXPECT_TRUE(text(outcome).starts_with("extraction failed: ")) << text(outcome);
            EXPECT_EQ(service.settings()->get().CurrentVersion, "0.9");
        } else {
            // Only a name made harmless (an absolute one, placed under the install directory) may succeed.
            EXPECT_EQ(std::string(c.name), "absolute name");
            EXPECT_TRUE(fs::exists(installDir_ / "tmp/escaped-absolute.txt"));
            // A successful install has recorded its own version. Going back to \"0.9\" restores
            // the value that the failure branch expects in the cases that follow.
            writeSettings("0.9");
        }
    }
}

}  // namespace

namespace {

// VerifyGame against a server without build indexes: the damaged file is
// found by its digest and the build is installed again from its archive.
TEST_F(DownloadService, VerifyFindsDamageAndRepairsThroughAFullInstall) {
    publish("1.0");
    auto& service = start();
    ASSERT_TRUE(service.StartDownload().has_value());
    ASSERT_EQ(waitForOutcome(1).name, "download:complete");

    // Does for verify what waitForOutcome does for downloads: both kinds of ending are counted
    // from one, and a placeholder stands in when the wait runs out.
    auto ended = [&](std::size_t n) {
        EXPECT_TRUE(ctx_->waitFor(std::vector<std::string>{"verify:complete", "verify:error"}, n, std::chrono::seconds(60)));
        std::vector<RecordedEvent> out;
        for (auto& e : ctx_->events())
            if (e.name == "verify:complete" || e.name == "verify:error") out.push_back(e);
        return out.size() >= n ? out[n - 1] : RecordedEvent{"<none>", std::nullopt};
    };

    ASSERT_TRUE(service.VerifyGame().has_value());
    auto clean = ended(1);
    ASSERT_EQ(clean.name, "verify:complete");
    // Three files are checked: the executable, the data file and version.txt. The directory entry
    // does not count.
    EXPECT_EQ(*clean.arg, (nlohmann::json{{"filesChecked", 3}, {"filesRepaired", 0}, {"bytesFetched", 0}}));

    writeFile(installDir_ / "Tarvine.app/Contents/Resources/data.bin", "damaged");
    const auto requestsBefore = server_.downloadRequests().size();
    ASSERT_TRUE(service.VerifyGame().has_value());
    auto repaired = ended(2);
    ASSERT_EQ(repaired.name, "verify:complete") << repaired.arg->dump();
    // One damaged file costs the whole archive here, so bytesFetched equals the archive's size
    // although filesRepaired is 1. The single extra download request below confirms it.
    EXPECT_EQ(*repaired.arg, (nlohmann::json{{"filesChecked", 3}, {"filesRepaired", 1}, {"bytesFetched", archive_.size()}}));
    EXPECT_EQ(server_.downloadRequests().size(), requestsBefore + 1);
    EXPECT_EQ(readFile(installDir_ / "Tarvine.app/Contents/Resources/data.bin"), noise(400000, 7));

    bool sawVerifying = false, sawRepairSize = false;
    for (auto& e : ctx_->events()) {
        if (e.name == "verify:progress" && e.arg && (*e.arg)["stage"] == "verifying") sawVerifying = true;
        // The announced size must equal the bytes reported as fetched at the end, so the page can
        // show the true cost of the repair in advance.
        if (e.name == "verify:repair" && e.arg &&
            *e.arg == nlohmann::json{{"files", 1}, {"bytes", archive_.size()}})
            sawRepairSize = true;
    }
    EXPECT_TRUE(sawVerifying);
    EXPECT_TRUE(sawRepairSize) << "the repair size is told before anything is fetched";
}

// A build replaced on the server under the installed version text is not
// the installed build: a repair from it would swap the whole build and call
// that one file repaired. It says so instead, and changes nothing.
TEST_F(DownloadService, RepairRefusesAnotherBuildServedUnderTheInstalledVersion) {
    publish("1.0");
    auto& service = start();
    ASSERT_TRUE(service.StartDownload().has_value());
    ASSERT_EQ(waitForOutcome(1).name, "download:complete");

    ZipBuilder rebuilt;
    rebuilt.directory("Tarvine.app/");
    rebuilt.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\necho rebuilt\n", 0100755);
    rebuilt.file("Tarvine.app/Contents/Resources/data.bin", noise(400000, 8));
    rebuilt.file("version.txt", "1.0");
    // Published directly and not through publish(), with the same version text but different data
    // from seed 8. Only the content can tell this build from the installed one.
    server_.publish("1.0", archiveBytes(rebuilt, "rebuilt"));

    // Without some damage the verify would have nothing to repair and would never need the
    // server's build.
    writeFile(installDir_ / "version.txt", "damaged");
    const auto requestsBefore = server_.downloadRequests().size();
    ASSERT_TRUE(service.VerifyGame().has_value());
    // Waiting for either ending lets a wrongly successful repair fail at once, with its event
    // printed, instead of running into the timeout.
    ASSERT_TRUE(
        ctx_->waitFor(std::vector<std::string>{"verify:complete", "verify:error"}, 1, std::chrono::seconds(60)));
    const auto errors = ctx_->eventsNamed("verify:error");
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(ctx_->eventsNamed("verify:complete"));
    EXPECT_EQ(text(errors[0]), "cannot repair: the server no longer offers the installed build 1.0");
    EXPECT_EQ(server_.downloadRequests().size(), requestsBefore);
    EXPECT_EQ(readFile(installDir_ / "version.txt"), "damaged");
    EXPECT_EQ(readFile(installDir_ / "Tarvine.app/Contents/MacOS/Tarvine"), "#!/bin/sh\necho 1.0\n");
}

TEST_F(DownloadService, VerifyWithoutAnInstalledBuildSaysWhy) {
    auto& service = start();
    // The call succeeds even with nothing installed; the reason is found by the task and arrives
    // as an event. Either wording is accepted, because the point is that the message explains
    // itself.
    ASSERT_TRUE(service.VerifyGame().has_value());
    EXPECT_TRUE(ctx_->waitFor(std::vector<std::string>{"verify:error"}, 1, std::chrono::seconds(30)));
    std::string message;
    for (auto& e : ctx_->events())
        if (e.name == "verify:error") message = e.arg->get<std::string>();
    EXPECT_THAT(message, ::testing::AnyOf(::testing::HasSubstr("not installed"), ::testing::HasSubstr("no record")));
}

}  // namespace
