/*
 * Uploads builds through the App service to a test server that records the multipart requests it
 * gets. UploadBuild reports in two ways: what it can refuse at once comes back as its return
 * value, and the rest arrives later as a single "upload:complete" or "upload:error" event. So the
 * tests start an upload, wait for one of those ends and then examine events and requests. To act
 * in the middle of a transfer they make the server stall, wait until it has, and only then cancel,
 * shut down or start a second upload.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publishing_env.hpp"
#include "support/multipart_fixture.hpp"

namespace {

using publishing_test::PublishingEnv;
using publishing_test::writeFile;
using testing_support::MultipartServer;
using ::testing::StartsWith;

// The two ways an upload can end. Waiting for either lets a test fail quickly on the wrong one
// instead of timing out; ends() relies on there being exactly these two entries.
const std::vector<std::string> kEnds = {"upload:complete", "upload:error"};

class UploadTest : public PublishingEnv {
protected:
    // A started service against `server` holding a confirmed key.
    app::App& startAsAdmin(MultipartServer& server) {
        // The settings must be on disk before start() creates the service. Confirming the key
        // sends the server a request of its own, so an upload is not the first one recorded.
        writeSettings({{"dist_server_url", server.url()}});
        auto& app = start();
        EXPECT_TRUE(app.SetAdminKey("upload-key"));
        return app;
    }

    // Fills the file with a fixed pattern: bytes 0, 1 and 2 are 7, 138 and 13, and it repeats
    // after 256. The file lies under the test's HOME and is removed with it.
    std::string file(const std::string& name, std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
        writeFile(home_ / name, bytes);
        return (home_ / name).string();
    }

    // Keeps order and duplicates, so comparing it with a one-element list also proves that no
    // second end followed.
    std::vector<std::string> ends() const {
        std::vector<std::string> out;
        for (const auto& e : ctx_->events())
            if (e.name == kEnds[0] || e.name == kEnds[1]) out.push_back(e.name);
        return out;
    }
    // Gives the latest error, or an empty string when there was none, so it can be printed in the
    // message of a failed check.
    std::string errorText() const {
        auto errors = ctx_->eventsNamed("upload:error");
        return errors.empty() ? std::string() : errors.back().arg.value().get<std::string>();
    }
};

TEST_F(UploadTest, WithoutAKeyItFailsAtOnceAndEmitsNothing) {
    MultipartServer server;
    writeSettings({{"dist_server_url", server.url()}});
    auto& app = start();
    const std::string path = file("b.zip", 10);

    // The refusal is the return value; no event may follow, or the page would report the same
    // failure twice.
    auto st = app.UploadBuild("macos", path, "1");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "admin key not set");
    app.CancelUpload();  // nothing running: nothing happens
    EXPECT_TRUE(ctx_->events().empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploadTest, CompletesWithTheVersionAfterProgress) {
    MultipartServer server;
    auto& app = startAsAdmin(server);
    const std::string path = file("Tarvine-1.4.zip", 3 * 1024 * 1024 + 5);

    // The spaces and parentheses are deliberate: the version must reach both the event and the
    // form field exactly as typed, neither trimmed nor escaped.
    ASSERT_TRUE(app.UploadBuild("webgl", path, " 1.4 (final) ").has_value());
    ASSERT_TRUE(ctx_->waitFor(kEnds));
    ASSERT_EQ(ends(), std::vector<std::string>{"upload:complete"}) << errorText();

    auto events = ctx_->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().name, "upload:complete");
    EXPECT_EQ(events.back().arg, nlohmann::json(" 1.4 (final) "));
    // Progress first, as records the page reads by their keys.
    EXPECT_EQ(events.front().name, "upload:progress");
    const auto& first = events.front().arg.value();
    EXPECT_GT(first.at("bytesUploaded").get<std::int64_t>(), 0);
    EXPECT_EQ(first.at("totalBytes").get<std::int64_t>(), 3 * 1024 * 1024 + 5);
    EXPECT_TRUE(first.at("percent").is_number());
    EXPECT_TRUE(first.at("speed").is_number());

    // The last request is the upload, since the one that confirmed the key came before it. The
    // order of the parts is checked too: version, platform, then the file.
    auto parts = server.requests().back().parts;
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].content, " 1.4 (final) ");
    EXPECT_EQ(parts[1].content, "webgl");
    EXPECT_EQ(parts[2].filename, "Tarvine-1.4.zip");
    EXPECT_EQ(parts[2].size, 3u * 1024 * 1024 + 5);
    EXPECT_EQ(server.requests().back().header("X-Admin-Key"), "upload-key");
}

TEST_F(UploadTest, FailuresArriveAsOneErrorEvent) {
    struct Case {
        std::string what;
        int status;
        std::string body;
        bool missingFile;
        std::string expected;  // a prefix when it ends in "*"
    };
    const std::vector<Case> cases = {
        {"missing file", 200, "", true, "failed to open file: *"},
        {"refused", 413, "build too large", false, "upload failed with status 413: build too large"},
        {"refused, no explanation", 401, "", false, "upload failed with status 401: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MultipartServer server;
        auto& app = startAsAdmin(server);
        // Set after the key has been confirmed, because a 401 or 413 given earlier would answer
        // that request instead of the upload.
        server.answer(c.status, c.body);
        const std::string path = c.missingFile ? (home_ / "nowhere.zip").string() : file("b.zip", 1000);

        // Even a missing file counts as a started upload; the failure to open it comes as the
        // event.
        ASSERT_TRUE(app.UploadBuild("macos", path, "1").has_value());
        ASSERT_TRUE(ctx_->waitFor(kEnds));
        EXPECT_EQ(ends(), std::vector<std::string>{"upload:error"});
        // Drops the star and compares the start, since the rest of that message is not fixed by
        // the test.
        if (c.expected.ends_with('*'))
            EXPECT_THAT(errorText(), StartsWith(c.expected.substr(0, c.expected.size() - 1)));
        else
            EXPECT_EQ(errorText(), c.expected);
    }
}

TEST_F(UploadTest, CancelDuringTheTransferGivesOneErrorAndNoCompletion) {
    MultipartServer server;
    // Stalling after 128 KiB of a 32 MiB file leaves most of it unsent, so the cancel is sure to
    // fall within the transfer.
    server.stallAfter(128 * 1024);
    auto& app = startAsAdmin(server);
    const std::string path = file("big.zip", 32 * 1024 * 1024);

    ASSERT_TRUE(app.UploadBuild("macos", path, "1").has_value());
    ASSERT_TRUE(server.waitStalled());
    app.CancelUpload();
    ASSERT_TRUE(ctx_->waitFor(kEnds));
    EXPECT_EQ(errorText(), "upload failed: context canceled");
    // Released only after the error has arrived, which shows that the cancel does not wait for the
    // server. The final check then runs once the server has recorded the broken request, so a late
    // completion would be noticed.
    server.release();
    ASSERT_TRUE(server.waitForRequests(2));  // the probe, then the abandoned upload
    EXPECT_EQ(ends(), std::vector<std::string>{"upload:error"});
}

// The upload goes on at full speed behind a hidden window: the system is told
// while it runs, and told it has ended before the page hears of the end.
TEST_F(UploadTest, TheSystemIsToldOfTheUploadExactlyWhileItRuns) {
    MultipartServer server;
    server.stallAfter(128 * 1024);
    auto& app = startAsAdmin(server);
    const std::string path = file("big.zip", 32 * 1024 * 1024);
    EXPECT_EQ(activities_.held(), 0);

    ASSERT_TRUE(app.UploadBuild("macos", path, "1").has_value());
    ASSERT_TRUE(server.waitStalled());
    EXPECT_EQ(activities_.held(), 1);
    app.CancelUpload();
    ASSERT_TRUE(ctx_->waitFor(kEnds));
    // Checked as soon as the end event is seen: the activity must be given up before the event is
    // sent, not shortly after.
    EXPECT_EQ(activities_.held(), 0);
    EXPECT_EQ(activities_.begun(), 1);
    server.release();
}

TEST_F(UploadTest, SecondUploadWhileOneRunsIsRefusedAndTheFirstStaysCancellable) {
    MultipartServer server;
    server.stallAfter(128 * 1024);
    auto& app = startAsAdmin(server);
    const std::string path = file("big.zip", 32 * 1024 * 1024);

    ASSERT_TRUE(app.UploadBuild("macos", path, "1").has_value());
    ASSERT_TRUE(server.waitStalled());
    // Another platform and version make no difference: one upload runs at a time. The refusal must
    // also leave the first one's cancel in working order, which the next step tests.
    auto second = app.UploadBuild("linux", path, "2");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "an upload is already running");

    app.CancelUpload();
    ASSERT_TRUE(ctx_->waitFor(kEnds));
    EXPECT_EQ(errorText(), "upload failed: context canceled");

    // Once the first has ended, the next one runs.
    server.release();
    const std::string small = file("small.zip", 100);
    ASSERT_TRUE(app.UploadBuild("linux", small, "3").has_value());
    // The cancelled upload left one end event behind, so this waits for the second.
    ASSERT_TRUE(ctx_->waitFor(kEnds, 2));
    EXPECT_EQ(ends(), (std::vector<std::string>{"upload:error", "upload:complete"}));
}

TEST_F(UploadTest, ShutdownStopsARunningUpload) {
    MultipartServer server;
    server.stallAfter(128 * 1024);
    auto& app = startAsAdmin(server);
    const std::string path = file("big.zip", 32 * 1024 * 1024);

    ASSERT_TRUE(app.UploadBuild("macos", path, "1").has_value());
    ASSERT_TRUE(server.waitStalled());
    // The server is still stalled, so the upload cannot end by itself; shutdown ends it with the
    // same error as a cancel, and the page still hears of it.
    app.shutdown();
    ASSERT_TRUE(ctx_->waitFor(kEnds));
    EXPECT_EQ(errorText(), "upload failed: context canceled");
}

}  // namespace
