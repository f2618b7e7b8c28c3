// Download of the download engine against a loopback distribution server:
// staging files, resume, the 200/206 rules, verification and installation.
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "download_env.hpp"
#include "updater/beneath.hpp"
#include "updater/install_record.hpp"

namespace {

using namespace download_env;
using testing_support::readFile;
using testing_support::writeFile;

// The progress records and sizes are signed 64-bit numbers; converting here keeps the comparisons
// free of mixed signedness.
std::int64_t sizeOf(const std::string& s) { return static_cast<std::int64_t>(s.size()); }

// Polls for up to 4000 times 5 ms, about 20 seconds, and then returns without a word. The caller's
// own checks have to notice that the bytes did not arrive.
void waitForFileSize(const fs::path& path, std::uintmax_t size) {
    for (int i = 0; i < 4000; ++i) {
        std::error_code ec;
        // On failure file_size returns the largest possible number, which would pass the
        // comparison, so a file that does not exist yet is recognised by `ec`.
        if (fs::file_size(path, ec) >= size && !ec) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Each test gets a new Env, with "0.9" as the current version and an empty install directory path.
// `archive` holds the bytes last published through publish(), for tests that prepare partial files
// or compare sizes.
class DownloadTest : public ::testing::Test {
protected:
    // Without `sha` the server announces the archive's real digest. An empty string is something
    // else: a build published with no digest, which changes what the engine can verify.
    void publish(const std::string& version, std::optional<std::string> sha = std::nullopt) {
        archive = buildArchive(env.dir.path(), version);
        env.server.publish(version, archive, sha);
    }
    std::string savedSettings() { return readFile(env.dir / "settings/launcher.json"); }
    // A finished installation shows in four places: the version file, the executable's text, the
    // staging directory being gone, and the version in the settings. The archive has to be built
    // with the version as its label, as publish() does.
    void expectInstalled(const std::string& version) {
        EXPECT_EQ(readFile(env.installDir() / "version.txt"), version);
        EXPECT_EQ(readFile(env.installDir() / "Tarvine.app/Contents/MacOS/Tarvine"), "#!/bin/sh\necho " + version + "\n");
        EXPECT_FALSE(fs::exists(env.stagingDir()));
        EXPECT_EQ(env.settings->get().CurrentVersion, version);
    }

    Env env;
    std::string archive;
};

TEST_F(DownloadTest, FreshDownloadInstallsAndRecordsTheVersion) {
    publish("1.4.2");
    auto r = env.download();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    expectInstalled("1.4.2");
    EXPECT_NE(savedSettings().find("\"current_version\": \"1.4.2\""), std::string::npos) << savedSettings();
    EXPECT_EQ(fs::status(env.installDir() / "Tarvine.app/Contents/MacOS/Tarvine").permissions() &
                  fs::perms::owner_exec,
              fs::perms::owner_exec);

    auto downloads = env.server.downloadRequests();
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].target, "/api/v1/builds/download/1.4.2/macos");
    EXPECT_FALSE(downloads[0].hasHeader("Range"));

    // downloading..., verifying, extracting (start), then one per file entry.
    auto progress = env.progress();
    ASSERT_GE(progress.size(), 4u);
    EXPECT_EQ(progress[0].Stage, "downloading");
    // How many "downloading" records there are depends on timing, so `v` is moved to the first
    // record of another stage and the rest is checked relative to it.
    std::size_t v = 0;
    while (v < progress.size() && progress[v].Stage == "downloading") ++v;
    ASSERT_LT(v + 1, progress.size());
    const auto size = sizeOf(archive);
    EXPECT_EQ(progress[v].Stage, "verifying");
    EXPECT_EQ(progress[v].BytesDownloaded, size);
    EXPECT_EQ(progress[v].TotalBytes, size);
    EXPECT_EQ(progress[v].Percent, 100.0);
    EXPECT_EQ(progress[v].Speed, 0.0);
    EXPECT_EQ(progress[v + 1].Stage, "extracting");
    EXPECT_EQ(progress[v + 1].BytesDownloaded, size);
    EXPECT_EQ(progress[v + 1].TotalBytes, size);
    EXPECT_EQ(progress[v + 1].Percent, 0.0);
    // Six entries, three of them files.
    ASSERT_EQ(progress.size(), v + 2 + 3);
    // While files are extracted the two counters count archive entries and no longer bytes: three
    // directories and three files make 6.
    EXPECT_EQ(progress.back().BytesDownloaded, 6);
    EXPECT_EQ(progress.back().TotalBytes, 6);
    for (std::size_t i = 0; i < v; ++i) {
        EXPECT_EQ(progress[i].TotalBytes, size);
        EXPECT_LE(progress[i].BytesDownloaded, size);
    }
}

// The umask 027 takes write from the group and everything from others, so 0755 becomes 0750. Both
// the install directory and the staging directory inside it are made by the engine and have to
// follow this.
TEST_F(DownloadTest, StagingDirectoryIsCreatedWith0755LessTheUmask) {
    publish("1");
    env.server.queue(FakeDistServer::Answer::withStatus(404));  // leave the staging directory behind
    // The umask belongs to the whole process, so it is put back right after the download, before
    // an assertion can leave the test.
    const mode_t old = ::umask(027);
    auto r = env.download();
    ::umask(old);
    ASSERT_FALSE(r.has_value());
    struct stat st {};
    ASSERT_EQ(::stat(env.stagingDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat(env.installDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(DownloadTest, ResumesAPartialFileWithARangeRequest) {
    publish("2.0");
    const std::size_t offset = 120000;
    // The prefix is taken from the real archive, so that the file joined from both parts matches
    // the digest.
    writeFile(env.partialFile("2.0"), archive.substr(0, offset));
    auto r = env.download();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    expectInstalled("2.0");

    auto downloads = env.server.downloadRequests();
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].header("Range"), "bytes=120000-");
    auto progress = env.progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress[0].Stage, "downloading");
    // The first record already includes the 120000 bytes on disk; a resumed download does not
    // start again at zero.
    EXPECT_GE(progress[0].BytesDownloaded, static_cast<std::int64_t>(offset));
}

// The engine still asks for the rest, and learns from a 200 instead of a 206 that the body starts
// at byte zero. The 5000 bytes it held then have to be dropped, or the digest would not match.
TEST_F(DownloadTest, ServerIgnoringTheRangeRestartsFromByteZero) {
    publish("2.1");
    env.server.setRangeSupport(false);
    // Bytes that are not the archive's: appending to them could never verify.
    writeFile(env.partialFile("2.1"), std::string(5000, '#'));
    auto r = env.download();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    expectInstalled("2.1");
    EXPECT_EQ(env.server.downloadRequests()[0].header("Range"), "bytes=5000-");
}

// Installed without a request, once its digest shows it is the build's.
TEST_F(DownloadTest, StagedArchiveIsInstalledWithoutARequest) {
    publish("3.0");
    writeFile(env.stagedArchive("3.0"), archive);
    auto r = env.download();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    expectInstalled("3.0");
    EXPECT_TRUE(env.server.downloadRequests().empty());
    auto progress = env.progress();
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress[0].Stage, "verifying");
    EXPECT_EQ(progress[0].BytesDownloaded, sizeOf(archive));
    EXPECT_EQ(progress[0].Percent, 100.0);
    EXPECT_EQ(progress[1].Stage, "extracting");
    EXPECT_EQ(progress[1].BytesDownloaded, sizeOf(archive));
    EXPECT_EQ(progress[1].TotalBytes, sizeOf(archive));
    EXPECT_EQ(progress[1].Percent, 0.0);
    // The digest is checked once: after the first record no second verification may be reported.
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_NE(progress[i].Stage, "verifying");
}

// A partial file as long as the announced size leaves nothing to fetch, so it is verified as it
// is, and no "downloading" record comes first.
TEST_F(DownloadTest, PartialFileHoldingTheWholeArchiveGoesStraightToVerification) {
    publish("3.1");
    writeFile(env.partialFile("3.1"), archive);
    auto r = env.download();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    expectInstalled("3.1");
    EXPECT_TRUE(env.server.downloadRequests().empty());
    EXPECT_EQ(env.stages().front(), "verifying");
}

TEST_F(DownloadTest, DigestMismatchRemovesThePartialFileAndTheNextStartBeginsAtZero) {
    publish("4.0");
    const std::string good = testing_support::sha256Hex(archive);
    // A queued answer serves one request. The first download gets the damaged body, the second one
    // the archive as published.
    env.server.queue(FakeDistServer::Answer::corrupt(archive.size() / 2));
    auto r = env.download();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("SHA256 mismatch: expected " + good + ", got "))
        << r.error().message();
    // The 128 characters are two SHA-256 digests of 64 hex digits each, the expected one and the
    // one computed.
    EXPECT_EQ(r.error().message().size(), std::string("SHA256 mismatch: expected , got ").size() + 128);
    EXPECT_FALSE(fs::exists(env.partialFile("4.0")));
    EXPECT_EQ(env.settings->get().CurrentVersion, "0.9");
    EXPECT_FALSE(fs::exists(env.installDir() / "version.txt"));

    ASSERT_TRUE(env.download().has_value());
    expectInstalled("4.0");
    auto downloads = env.server.downloadRequests();
    ASSERT_EQ(downloads.size(), 2u);
    // With the partial file removed there is nothing to resume. Had it been kept, its full length
    // would have led straight to the same mismatch on every start.
    EXPECT_FALSE(downloads[1].hasHeader("Range"));
}

TEST_F(DownloadTest, CorruptedResumedPrefixIsCaughtByTheWholeFileDigest) {
    publish("4.1");
    std::string prefix = archive.substr(0, 50000);
    // One changed byte inside the part already on disk. The server sends a correct remainder, so a
    // digest over the new bytes alone could not notice it; the one that counts covers the file
    // from its first byte.
    prefix[100] ^= 0x55;
    writeFile(env.partialFile("4.1"), prefix);
    auto r = env.download();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("SHA256 mismatch: ")) << r.error().message();
    EXPECT_FALSE(fs::exists(env.partialFile("4.1")));
}

TEST_F(DownloadTest, DigestInCapitalsStillMatches) {
    archive = buildArchive(env.dir.path(), "4.2");
    std::string upper = testing_support::sha256Hex(archive);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    env.server.publish("4.2", archive, upper);
    auto r = env.download();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    expectInstalled("4.2");
}

TEST_F(DownloadTest, EmptyDigestSkipsVerificationButStillReportsIt) {
    // That record is 22 bytes long when the archive has no comment, so size minus 22 is the offset
    // of its first byte.
    publish("5.0", "");
    // The signature of the end-of-central-directory record: no longer a zip archive.
    env.server.queue(FakeDistServer::Answer::corrupt(archive.size() - 22));
    auto r = env.download();
    // Unverified, the damaged archive fails to extract and is not kept for the next start.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("extraction failed: ")) << r.error().message();
    auto stages = env.stages();
    // The stage is reported although there is no digest to compare with, so a listener sees the
    // same sequence of stages either way.
    EXPECT_NE(std::find(stages.begin(), stages.end(), "verifying"), stages.end());
    EXPECT_FALSE(fs::exists(env.stagedArchive("5.0")));
    EXPECT_EQ(env.settings->get().CurrentVersion, "0.9");
}

TEST_F(DownloadTest, ShortBodyWithoutDigestFailsToExtractAndIsFetchedAgain) {
    archive = buildArchive(env.dir.path(), "5.1");
    // The server describes the archive but sends only its first half, and ends cleanly.
    const std::string half = archive.substr(0, archive.size() / 2);
    // The empty digest leaves the length as the only sign of trouble, and the connection closes
    // normally. The damage therefore comes to light when the archive is opened.
    env.server.publish("5.1", half, "", sizeOf(archive));
    auto r = env.download();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("extraction failed: ")) << r.error().message();
    // An archive that cannot be read would fail every later start the same
    // way: it is not kept, and its disk space is free again.
    EXPECT_FALSE(fs::exists(env.stagedArchive("5.1")));

    // Once the server sends the whole archive, the next start installs it.
    env.server.publish("5.1", archive, "", sizeOf(archive));
    auto fixed = env.download();
    ASSERT_TRUE(fixed.has_value()) << fixed.error().message();
    // One request for each start: the second could not use anything from the first and fetched the
    // archive anew.
    EXPECT_EQ(env.server.downloadRequests().size(), 2u);
}

TEST_F(DownloadTest, ShortBodyWithDigestIsCaught) {
    archive = buildArchive(env.dir.path(), "5.2");
    // The same kind of short body as in the test before, but with a digest of the whole archive.
    // The failure now comes from verification, before extraction is tried.
    env.server.publish("5.2", archive.substr(0, 1000), testing_support::sha256Hex(archive), sizeOf(archive));
    auto r = env.download();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("SHA256 mismatch: ")) << r.error().message();
}

// The 777 bytes on disk are still good after such an answer, so they have to survive for a later
// start. No stage may be reported either, since no transfer has begun.
TEST_F(DownloadTest, AnswersOtherThan200Or206LeaveThePartialFileUntouched) {
    for (int status : {404, 416, 403, 302}) {
        Env local;
        auto bytes = buildArchive(local.dir.path(), "6.0");
        local.server.publish("6.0", bytes);
        writeFile(local.partialFile("6.0"), bytes.substr(0, 777));
        if (status == 302) {
            // A redirect without a target is an answer of its own.
            local.server.queue(FakeDistServer::Answer::withStatus(302));
        } else {
            local.server.queue(FakeDistServer::Answer::withStatus(status));
        }
        auto r = local.download();
        ASSERT_FALSE(r.has_value()) << status;
        EXPECT_EQ(r.error().message(), "download failed: server returned status " + std::to_string(status));
        EXPECT_EQ(readFile(local.partialFile("6.0")), bytes.substr(0, 777)) << status;
        EXPECT_EQ(local.stages(), std::vector<std::string>{}) << status;
        // A permanent refusal is not asked again.
        EXPECT_EQ(local.server.downloadRequests().size(), 1u) << status;
    }
}

// These statuses may pass, unlike the ones in the test before. Two failures are queued, so the
// third request is the one that succeeds, and all three ask from byte 777 because the failed
// answers added nothing to the file.
TEST_F(DownloadTest, PassingServerFailuresAreRetriedFromThePartialFile) {
    for (int status : {500, 502, 503, 408}) {
        Env local;
        auto bytes = buildArchive(local.dir.path(), "6.2");
        local.server.publish("6.2", bytes);
        writeFile(local.partialFile("6.2"), bytes.substr(0, 777));
        local.server.queue(FakeDistServer::Answer::withStatus(status));
        local.server.queue(FakeDistServer::Answer::withStatus(status));
        auto r = local.download();
        ASSERT_TRUE(r.has_value()) << status << ": " << r.error().message();
        const auto requests = local.server.downloadRequests();
        ASSERT_EQ(requests.size(), 3u) << status;
        for (const auto& request : requests) EXPECT_EQ(request.header("Range"), "bytes=777-") << status;
        EXPECT_EQ(readFile(local.installDir() / "version.txt"), "6.2");
    }
}

TEST_F(DownloadTest, RetriesEndWhenFailuresOutlastTheWindow) {
    publish("6.3");
    // A try every 50 ms within 400 ms allows about eight waits and so about nine requests. The
    // bounds of 5 and 10 leave room for a slow machine.
    net::setRetrySchedule(net::RetrySchedule{{std::chrono::milliseconds(50)}, std::chrono::milliseconds(400)});
    // Forty failures are more than the window can use up, so the server does not run out of them
    // and succeed by accident.
    for (int i = 0; i < 40; ++i) env.server.queue(FakeDistServer::Answer::withStatus(503));
    const auto start = std::chrono::steady_clock::now();
    auto r = env.download();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "download failed: server returned status 503");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const auto tries = env.server.downloadRequests().size();
    EXPECT_GE(tries, 5u);
    EXPECT_LE(tries, 10u);
}

TEST_F(DownloadTest, WaitingForARetryIsReportedAndRetryNowCutsIt) {
    publish("6.4");
    // The wait of 30 seconds is far longer than the test allows for finishing, so passing in time
    // shows that RetryNow cut it.
    net::setRetrySchedule(net::RetrySchedule{{std::chrono::seconds(30)}, std::chrono::minutes(10)});
    env.server.queue(FakeDistServer::Answer::cutAt(50000));
    // Written by the task's thread and read here after join(), which makes the result visible
    // without a lock.
    core::Status result;
    std::thread task([&] { result = env.download(); });
    // Wait for the first record that says a retry is pending.
    bool waiting = false;
    for (int i = 0; i < 2000 && !waiting; ++i) {
        for (const auto& p : env.progress()) waiting = waiting || p.RetryIn > 0;
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(waiting);
    const auto pressed = std::chrono::steady_clock::now();
    env.engine->RetryNow();
    task.join();
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(10));

    const auto records = env.progress();
    // The first waiting record gives the whole delay in seconds and keeps the 50000 bytes already
    // received. With nothing arriving the speed is 0, and -1 stands for an unknown remaining time.
    auto firstWait = std::find_if(records.begin(), records.end(), [](const auto& p) { return p.RetryIn > 0; });
    ASSERT_NE(firstWait, records.end());
    EXPECT_EQ(firstWait->RetryIn, 30);
    EXPECT_EQ(firstWait->Stage, "downloading");
    EXPECT_EQ(firstWait->BytesDownloaded, 50000);
    EXPECT_EQ(firstWait->Speed, 0);
    EXPECT_EQ(firstWait->Eta, -1);
    // The wait ends with a record that says so.
    auto ended = std::find_if(firstWait, records.end(), [](const auto& p) { return p.RetryIn == 0; });
    ASSERT_NE(ended, records.end());
    EXPECT_EQ(env.server.downloadRequests().back().header("Range"), "bytes=50000-");
}

TEST_F(DownloadTest, WithoutDigestOrValidatorAPartialFileIsNotTrusted) {
    // Nothing could tell a splice of two different archives apart.
    archive = buildArchive(env.dir.path(), "6.5");
    // An empty string is passed on purpose: leaving the argument out in publish() would announce
    // the real digest.
    env.server.publish("6.5", archive, std::string());
    writeFile(env.partialFile("6.5"), archive.substr(0, 4000));
    ASSERT_TRUE(env.download().has_value());
    // The 4000 bytes on disk are genuine, but the engine cannot know that, so it has to ask for
    // the archive from the start.
    EXPECT_FALSE(env.server.downloadRequests().back().hasHeader("Range"));
    expectInstalled("6.5");
}

TEST_F(DownloadTest, RangeStartingAtTheEndIsNotRequested) {
    // The partial file is complete but the server would answer its range with
    // 416: the engine verifies it instead of asking.
    publish("6.1");
    writeFile(env.partialFile("6.1"), archive);
    // This answer is meant to stay unused. A 416 is not retried, so a request for the empty rest
    // would fail the download.
    env.server.queue(FakeDistServer::Answer::withStatus(416));
    ASSERT_TRUE(env.download().has_value());
    expectInstalled("6.1");
}

TEST_F(DownloadTest, RedirectIsFollowedWithTheRangeHeader) {
    // A second server on its own port. The Range header has to be sent again to the new address,
    // or the mirror would answer with the whole archive.
    FakeDistServer mirror;
    publish("7.0");
    mirror.publish("7.0", archive);
    env.server.queue(FakeDistServer::Answer::redirect(mirror.url()));
    writeFile(env.partialFile("7.0"), archive.substr(0, 4096));
    auto r = env.download();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    expectInstalled("7.0");
    auto followed = mirror.downloadRequests();
    ASSERT_EQ(followed.size(), 1u);
    EXPECT_EQ(followed[0].header("Range"), "bytes=4096-");
}

TEST_F(DownloadTest, CutConnectionIsResumedWithoutAnyCall) {
    publish("8.0");
    // The two cuts count the bytes of their own answers: 70000 arrive first, then 30000 more from
    // offset 70000, so the third request starts at 100000.
    env.server.queue(FakeDistServer::Answer::cutAt(70000));
    env.server.queue(FakeDistServer::Answer::cutAt(30000));
    auto r = env.download();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const auto requests = env.server.downloadRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].hasHeader("Range"));
    EXPECT_EQ(requests[1].header("Range"), "bytes=70000-");
    EXPECT_EQ(requests[2].header("Range"), "bytes=100000-");
    expectInstalled("8.0");
}

TEST_F(DownloadTest, StalledBodyIsGivenUpAndResumed) {
    publish("8.1");
    // Set after the fixture has built its Env, which resets the limits. The short stall limit ends
    // the silent transfer after 300 ms, and the retry goes on from the bytes that arrived.
    net::TimeLimits limits;
    limits.stall = std::chrono::milliseconds(300);
    net::setTimeLimits(limits);
    env.server.queue(FakeDistServer::Answer::stallAt(40000));
    auto r = env.download();
    // Released before the assertions, so that it also happens when one of them ends the test.
    env.server.releaseStalls();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(env.server.downloadRequests().back().header("Range"), "bytes=40000-");
    expectInstalled("8.1");
}

TEST_F(DownloadTest, CancelDuringTheTransfer) {
    publish("9.0");
    env.server.queue(FakeDistServer::Answer::stallAt(40000));
    std::stop_source stop;
    core::Status result;
    std::thread task([&] { result = env.download(stop.get_token()); });
    ASSERT_TRUE(env.server.waitForStall());
    // The bytes sent before the stall may still be in flight; wait until they reach the file.
    waitForFileSize(env.partialFile("9.0"), 40000);
    stop.request_stop();
    task.join();
    env.server.releaseStalls();

    ASSERT_FALSE(result.has_value());
    // The wording tells the phases apart: "download interrupted" once the body has begun,
    // "download request failed" while no answer has come, as in the next test.
    EXPECT_EQ(result.error().message(), "download interrupted: context canceled");
    EXPECT_EQ(readFile(env.partialFile("9.0")), archive.substr(0, 40000));

    // A cancelled download is meant to be continued: the next start asks for what follows the
    // 40000 bytes that were kept.
    ASSERT_TRUE(env.download().has_value());
    EXPECT_EQ(env.server.downloadRequests().back().header("Range"), "bytes=40000-");
}

TEST_F(DownloadTest, CancelWhileWaitingForTheAnswer) {
    publish("9.1");
    writeFile(env.partialFile("9.1"), archive.substr(0, 100));
    // Here the server holds back the answer itself, so the stop arrives before any status or body,
    // and the partial file must keep exactly its 100 bytes.
    env.server.queue(FakeDistServer::Answer::stallFirst());
    std::stop_source stop;
    core::Status result;
    std::thread task([&] { result = env.download(stop.get_token()); });
    ASSERT_TRUE(env.server.waitForStall());
    stop.request_stop();
    task.join();
    env.server.releaseStalls();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "download request failed: context canceled");
    EXPECT_EQ(readFile(env.partialFile("9.1")), archive.substr(0, 100));
}

TEST_F(DownloadTest, CancelDuringExtractionKeepsTheStagedArchive) {
    publish("9.2");
    std::stop_source stop;
    // Cancel as soon as installation begins: the transfer and verification are done.
    env.engine = std::make_unique<updater::Updater>(env.settings, [&](const updater::Progress& p) {
        // The stop is requested from within the progress callback, before the call that reported
        // the stage returns. That makes the moment of cancelling exact, without a second thread or
        // a delay.
        if (p.Stage == "extracting") stop.request_stop();
    });
    auto r = env.download(stop.get_token());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "extraction failed: context canceled");
    // The archive has passed its digest and was not at fault, so unlike one that fails to extract
    // it is kept.
    EXPECT_TRUE(fs::exists(env.stagedArchive("9.2")));
    EXPECT_EQ(env.settings->get().CurrentVersion, "0.9");

    // The next start installs the staged archive without transferring again.
    env.engine = std::make_unique<updater::Updater>(env.settings, nullptr);
    ASSERT_TRUE(env.download().has_value());
    // The count covers both starts: the one request is the transfer made before the cancellation.
    EXPECT_EQ(env.server.downloadRequests().size(), 1u);
    expectInstalled("9.2");
}

// The version is part of the staged files' names, where a slash would lead into another directory.
// The check has to come before the request and before any file is written.
TEST_F(DownloadTest, VersionWithASlashIsRefusedBeforeAnyRequest) {
    for (std::string version : {"1/2", "../x", "/"}) {
        Env local;
        local.server.publish(version, "bytes");
        auto r = local.download();
        ASSERT_FALSE(r.has_value()) << version;
        EXPECT_NE(r.error().message().find("\"/\""), std::string::npos) << r.error().message();
        EXPECT_TRUE(local.server.downloadRequests().empty());
        // Whether the staging directory is created before the refusal is left open; it just may
        // not contain anything.
        EXPECT_TRUE(!fs::exists(local.stagingDir()) || fs::is_empty(local.stagingDir()));
    }
}

// Characters with a meaning in a URL have to be escaped: unescaped, "?" would start a query, "#"
// would cut off the rest, and "%41" would arrive as "A". The server's `path` is compared with the
// version as it was written.
TEST_F(DownloadTest, VersionIsSentAsOnePathSegment) {
    for (std::string version : {"1.0 beta?x=1#frag", "%41", "..", "ü"}) {
        Env local;
        // The label also names the scratch file, so a plain one is used here. The archive's
        // version.txt then says "x", and the settings are what shows the version installed.
        auto bytes = buildArchive(local.dir.path(), "x");
        local.server.publish(version, bytes);
        auto r = local.download();
        ASSERT_TRUE(r.has_value()) << version << ": " << r.error().message();
        auto downloads = local.server.downloadRequests();
        ASSERT_EQ(downloads.size(), 1u);
        EXPECT_EQ(downloads[0].path, "/api/v1/builds/download/" + version + "/macos") << downloads[0].target;
        EXPECT_EQ(local.settings->get().CurrentVersion, version);
    }
}

// The staging directory lies inside the install directory, so creating it fails on the plain file.
// The engine finds out before it asks the server for anything.
TEST_F(DownloadTest, UnusableInstallDirectory) {
    publish("10.0");
    // A file where the install directory should be.
    writeFile(env.installDir(), "not a directory");
    auto r = env.download();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("failed to create download directory: mkdir ")) << r.error().message();
    EXPECT_TRUE(env.server.downloadRequests().empty());
}

TEST_F(DownloadTest, NewerBuildLeavesTheOlderPartialFileUntilInstalled) {
    // Each transfer is cut and then refused for good, leaving its partial file.
    publish("11.0");
    // A cut alone would be retried until the archive is complete. The 404 for the second request
    // is final and stops the download with 30000 bytes on disk.
    env.server.queue(FakeDistServer::Answer::cutAt(30000));
    env.server.queue(FakeDistServer::Answer::withStatus(404));
    ASSERT_FALSE(env.download().has_value());
    ASSERT_TRUE(fs::exists(env.partialFile("11.0")));

    publish("11.1");
    env.server.queue(FakeDistServer::Answer::cutAt(20000));
    env.server.queue(FakeDistServer::Answer::withStatus(404));
    ASSERT_FALSE(env.download().has_value());
    const auto requests = env.server.downloadRequests();
    // The last request is the one refused with 404, so the one before it is the first for 11.1. It
    // has no Range, because the partial file of 11.0 belongs to another version.
    EXPECT_FALSE(requests[requests.size() - 2].hasHeader("Range"));
    EXPECT_EQ(fs::file_size(env.partialFile("11.0")), 30000u);
    EXPECT_EQ(fs::file_size(env.partialFile("11.1")), 20000u);

    ASSERT_TRUE(env.download().has_value());
    expectInstalled("11.1");
    // Installing 11.1 removes the whole staging directory, and the older partial file with it.
    EXPECT_FALSE(fs::exists(env.partialFile("11.0")));
}

// Two builds published one after the other under the same version text,
// their data stored so that their archives can have the same size.
std::string storedBuild(const fs::path& scratch, const std::string& version, unsigned seed, std::size_t dataBytes) {
    ZipBuilder zip;
    zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\necho " + version + "\n", 0100755);
    // Stored data takes as many bytes in the archive as it has, so two seeds with equal
    // `dataBytes` give archives of equal size and different content. Compression could make the
    // sizes differ.
    zip.file("Tarvine.app/Contents/Resources/data.bin", noise(dataBytes, seed), testing_support::ZipMethod::Store);
    zip.file("version.txt", version);
    // The seed is in the file name because both builds share a scratch directory and a version.
    const auto path = scratch / ("stored-" + std::to_string(seed) + ".zip");
    zip.write(path);
    return readFile(path);
}

// What the staging directory holds of one build (an archive whose commit was
// refused, or a partial file) is neither installed nor resumed for another
// build published later under the same version text, and the bytes left to
// fetch count the other build whole.
TEST_F(DownloadTest, WhatIsStagedForOneBuildIsNotUsedForAnotherOfTheSameVersion) {
    struct Case {
        const char* name;
        bool staged;    // a verified archive left behind, else a partial file
        bool sameSize;  // the second archive has the first one's size
    } cases[] = {
        {"staged archive, other size", true, false},
        {"staged archive, same size", true, true},
        {"partial file, same size", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env local;
        const std::string version = "14.0";
        const std::string first = storedBuild(local.dir.path(), version, 1, 300000);
        const std::string second = storedBuild(local.dir.path(), version, 2, c.sameSize ? 300000 : 310000);
        // Checks the setup itself: a same-size case proves nothing unless the two archives really
        // have one length.
        ASSERT_EQ(first.size() == second.size(), c.sameSize);
        local.server.publish(version, first);
        if (c.staged) {
            // The gate refuses after the archive has been verified and before it is installed,
            // which leaves a complete archive in staging. It is lifted again below so that the
            // second build can be installed.
            local.engine->setCommitGate([]() -> core::Status { return core::fail("close the game before updating"); },
                                        nullptr);
            ASSERT_FALSE(local.download().has_value());
            ASSERT_EQ(readFile(local.stagedArchive(version)), first);
            local.engine->setCommitGate(nullptr, nullptr);
        } else {
            local.server.queue(FakeDistServer::Answer::cutAt(100000));
            local.server.queue(FakeDistServer::Answer::withStatus(404));
            ASSERT_FALSE(local.download().has_value());
            ASSERT_EQ(readFile(local.partialFile(version)), first.substr(0, 100000));
        }

        local.server.publish(version, second);
        auto latest = local.engine->CheckLatest();
        ASSERT_TRUE(latest && *latest);
        auto left = local.engine->DownloadSize(**latest);
        ASSERT_TRUE(left) << left.error().message();
        // Nothing on disk counts towards the second build. Had the 100000 bytes of the partial
        // file been accepted, the answer would be smaller by that number; had the staged archive
        // been, nothing would be left to fetch.
        EXPECT_EQ(*left, sizeOf(second));

        const std::size_t before = local.server.downloadRequests().size();
        auto r = local.download();
        ASSERT_TRUE(r.has_value()) << r.error().message();
        // Compared inside EXPECT_TRUE so that a failure prints the short message and not hundreds
        // of thousands of random bytes.
        EXPECT_TRUE(readFile(local.installDir() / "Tarvine.app/Contents/Resources/data.bin") ==
                    noise(c.sameSize ? 300000 : 310000, 2))
            << "the first build's data was installed";
        const auto requests = local.server.downloadRequests();
        // One new request without a Range shows that the second build was fetched whole, neither
        // resumed from the first nor taken from staging.
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_FALSE(requests.back().hasHeader("Range"));
        EXPECT_FALSE(fs::exists(local.stagingDir()));
        // The record names the archive installed, so that a repair can tell the two builds apart.
        auto root = updater::InstallRoot::open(local.installDir().string(), false);
        ASSERT_TRUE(root);
        const auto record = updater::readInstallRecord(*root);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->archiveSha256, testing_support::sha256Hex(second));
        EXPECT_EQ(record->archiveSize, sizeOf(second));
    }
}

TEST_F(DownloadTest, FailedSettingsSaveStillSucceedsWithTheVersionInMemory) {
    publish("12.0");
    // The settings directory cannot be created under a plain file.
    writeFile(env.dir / "blocker", "x");
    // The build is already in place when the settings are saved, so a failed save does not undo or
    // fail the download. The new version is then known in memory alone.
    env.settings->modify([&](config::LauncherConfig& c) { c.filePath = (env.dir / "blocker/launcher.json").string(); });
    auto r = env.download();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(env.settings->get().CurrentVersion, "12.0");
    EXPECT_FALSE(fs::exists(env.stagingDir()));
}

TEST_F(DownloadTest, MalformedServerAddress) {
    publish("13.0");
    env.settings->modify([](config::LauncherConfig& c) { c.DistServerURL = "no scheme here"; });
    // Download is called directly, because env.download() would first run CheckLatest against the
    // same address and fail there.
    auto r = env.engine->Download({}, "13.0", "", 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("download request failed: ")) << r.error().message();
}

}  // namespace
