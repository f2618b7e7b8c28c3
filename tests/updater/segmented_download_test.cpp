// A large archive on the full-archive path arrives in pieces over several
// connections into the one partial file: byte-exact and verified, resumed
// from exactly the pieces a record beside the partial file names, and
// fetched again as one stream when the server answers a range whole.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "download_env.hpp"
#include "updater/segment_record.hpp"
#include "updater/segmented_fetch.hpp"

namespace {

using namespace download_env;
using testing_support::readFile;
using testing_support::writeFile;
using updater::ByteSpan;
using updater::ByteSpans;

constexpr std::size_t kData = 12 << 20;  // above the single-connection size

// The byte range a request asked for, as [begin, end).
std::optional<ByteSpan> askedFor(const testing_support::RecordedRequest& request, std::int64_t size) {
    // The end of an HTTP range is inclusive and may be left out, hence the + 1: "bytes=100-199"
    // becomes [100, 200) and "bytes=100-" runs to size. The 6 below is the length of "bytes=". A
    // request without a range gives nothing, meaning that it asked for the whole archive.
    const std::string range = request.header("Range");
    if (!range.starts_with("bytes=")) return std::nullopt;
    const auto dash = range.find('-');
    const std::int64_t first = std::stoll(range.substr(6, dash - 6));
    const std::string last = range.substr(dash + 1);
    return ByteSpan{first, last.empty() ? size : std::stoll(last) + 1};
}

class SegmentedDownload : public ::testing::Test {
protected:
    void SetUp() override {
        archive = buildArchive(env.dir.path(), "20.0", kData);
        // An archive below the minimum would not be fetched in pieces, and the tests here would no
        // longer exercise what they are about.
        ASSERT_GE(archive.size(), static_cast<std::size_t>(updater::kSegmentedMinimum));
        env.server.publish("20.0", archive);
    }
    std::int64_t size() const { return static_cast<std::int64_t>(archive.size()); }
    std::string partial() { return env.partialFile("20.0").string(); }
    // The version and the files outlast a download, so a test that installs more than once must
    // reset both before each round; otherwise this could pass on the previous round's result. The
    // missing staging directory shows that the partial file and its record were cleared away.
    void expectInstalled() {
        EXPECT_EQ(readFile(env.installDir() / "Tarvine.app/Contents/Resources/data.bin"), noise(kData, 4));
        EXPECT_EQ(env.settings->get().CurrentVersion, "20.0");
        EXPECT_FALSE(fs::exists(env.stagingDir()));
    }
    // What the requests since `from` asked for, joined.
    ByteSpans requested(std::size_t from = 0) {
        // Callers pass the number of requests logged before the step they examine as from. Joining
        // hides overlaps: this shows which bytes were asked for, not how often.
        ByteSpans asked;
        const auto requests = env.server.downloadRequests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            auto span = askedFor(requests[i], size());
            // Not fatal, because gtest's ASSERT macros can't be used in a function that returns a
            // value; the if below guards the dereference instead.
            EXPECT_TRUE(span) << "request " << i << " asked for the whole archive";
            if (span) asked.add(span->begin, span->end);
        }
        return asked;
    }
    // A partial file holding the archive's bytes only in `held` (zeros
    // elsewhere, as holes read), recorded or not.
    void writePartial(const ByteSpans& held, std::int64_t fileLength, bool record, std::int64_t recordSize = 0) {
        std::string bytes(static_cast<std::size_t>(fileLength), '\0');
        for (const auto& s : held.spans()) {
            // Spans are clipped to the file's length, and one that starts beyond it is skipped.
            // With a 1 MiB file, the span from 5 to 7 MiB gets end = 1 MiB, and copying it would
            // run backwards.
            const std::int64_t end = std::min(s.end, fileLength);
            if (s.begin < end) std::copy(archive.begin() + s.begin, archive.begin() + end, bytes.begin() + s.begin);
        }
        writeFile(partial(), bytes);
        // A recordSize of 0 stands for the archive's real size; any other value makes a record
        // that doesn't fit this archive.
        if (record) ASSERT_TRUE(updater::writeSegmentRecord(partial(), recordSize ? recordSize : size(), held));
    }

    Env env;
    std::string archive;
};

TEST_F(SegmentedDownload, ArrivesInPiecesByteExactAndVerified) {
    auto r = env.download();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    expectInstalled();

    const auto requests = env.server.downloadRequests();
    ASSERT_GE(requests.size(), 4u);
    // The first piece goes out alone, from byte 0; together they ask for every byte.
    EXPECT_EQ(askedFor(requests[0], size())->begin, 0);
    // A single span from 0 to the end means no gap: a missing piece would split the result in two.
    EXPECT_EQ(requested().spans(), (std::vector<ByteSpan>{{0, size()}}));

    const auto progress = env.progress();
    std::int64_t last = 0;
    std::size_t downloading = 0;
    for (const auto& p : progress) {
        // Stops at the first record of another stage, so downloading ends up as that record's
        // index, and the assertions after the loop make sure it exists. Until then the byte count
        // must not fall, although several connections add to it.
        if (p.Stage != "downloading") break;
        ++downloading;
        EXPECT_GE(p.BytesDownloaded, last);
        EXPECT_EQ(p.TotalBytes, size());
        last = p.BytesDownloaded;
    }
    ASSERT_GT(downloading, 0u);
    ASSERT_LT(downloading, progress.size());
    EXPECT_EQ(progress[downloading].Stage, "verifying");
}

TEST_F(SegmentedDownload, ACutPieceIsTakenUpWhereItBroke) {
    // The queued answer goes to the first request, which starts at byte 0. The 700000 bytes that
    // arrived are kept, so one of the later requests has to begin exactly there.
    env.server.queue(FakeDistServer::Answer::cutAt(700000));
    auto r = env.download();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    expectInstalled();
    const auto requests = env.server.downloadRequests();
    const bool resumedAtTheCut = std::any_of(requests.begin() + 1, requests.end(), [&](const auto& request) {
        return askedFor(request, size())->begin == 700000;
    });
    EXPECT_TRUE(resumedAtTheCut);
}

TEST_F(SegmentedDownload, PausedAndResumedFetchesOnlyTheMissingBytes) {
    env.server.queue(FakeDistServer::Answer::stallAt(500000));
    std::stop_source pause;
    core::Status paused;
    // The thread writes paused, so it is read only after join().
    std::thread task([&] { paused = env.download(pause.get_token()); });
    ASSERT_TRUE(env.server.waitForStall());
    // The other connections finish the rest (and take over half of the
    // stalled piece); pause once nothing more arrives.
    std::int64_t seen = -1;
    // Ends after ten polls in a row, about half a second, with the same total above 500000 bytes.
    // Any new byte sets the count back to 0, and seen starts at -1 so that the first poll can't
    // count as quiet.
    for (int quiet = 0; quiet < 10;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::int64_t now = updater::heldBytes(partial(), size()).total();
        quiet = now == seen && now > 500000 ? quiet + 1 : 0;
        seen = now;
    }
    pause.request_stop();
    task.join();
    // Released only after the task has ended, so the stop request alone must have broken the
    // stalled transfer off.
    env.server.releaseStalls();
    ASSERT_FALSE(paused.has_value());
    EXPECT_EQ(paused.error().message(), "download interrupted: context canceled");

    const ByteSpans held = updater::heldBytes(partial(), size());
    // What the stalled connection had delivered counts as held, though its piece never finished.
    EXPECT_GE(held.prefix(), 500000);
    ASSERT_LT(held.total(), size());
    ByteSpans missing;
    // Worked out before resuming, because a successful download removes the partial file and its
    // record.
    for (const auto& gap : held.missing(size())) missing.add(gap.begin, gap.end);

    const std::size_t before = env.server.downloadRequests().size();
    env.clearProgress();
    auto resumed = env.download();
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
    expectInstalled();
    EXPECT_EQ(requested(before), missing);
    std::int64_t asked = 0;
    const auto requests = env.server.downloadRequests();
    for (std::size_t i = before; i < requests.size(); ++i) asked += askedFor(requests[i], size())->size();
    // Equal spans alone would allow double fetching: [0, 10) and [5, 15) join to 15 bytes but add
    // up to 20. With the sum equal as well, no byte was asked for twice.
    EXPECT_EQ(asked, missing.total());
    // Progress after the pause starts from the bytes already held, not from zero.
    EXPECT_GE(env.progress().front().BytesDownloaded, held.total());
}

TEST_F(SegmentedDownload, OnlyRecordedBytesCountAsHeld) {
    ByteSpans held;
    held.add(0, 1 << 20);
    held.add(5 << 20, 7 << 20);
    struct Case {
        const char* name;
        bool record;
        std::int64_t recordSize;
        std::vector<ByteSpan> fetched;  // what the download must ask for
    };
    // In the first row the gaps from 1 to 5 MiB and from 7 MiB to the end are fetched. The second
    // row's record is for one byte more than the archive, so nothing in the file counts, not even
    // its correct first MiB. In the third the file is 1 MiB long, and its length alone says what
    // is held.
    const Case cases[] = {
        // The holes between the pieces read as zeros: only the record tells them apart.
        {"recorded pieces", true, 0, {{1 << 20, 5 << 20}, {7 << 20, size()}}},
        {"a record made for another size", true, size() + 1, {{0, size()}}},
        // Without a record the file is a plain prefix, as one stream writes it.
        {"a plain prefix", false, 0, {{1 << 20, size()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(env.installDir());
        // The previous round's install removed the staging directory, and the partial file needs
        // it.
        fs::create_directories(env.stagingDir());
        writePartial(held, c.record ? 7 << 20 : 1 << 20, c.record, c.recordSize);
        const std::size_t before = env.server.downloadRequests().size();
        env.settings->modify([](config::LauncherConfig& s) { s.CurrentVersion = "0.9"; });
        auto r = env.download();
        ASSERT_TRUE(r.has_value()) << r.error().message();
        expectInstalled();
        EXPECT_EQ(requested(before).spans(), c.fetched);
    }
}

TEST_F(SegmentedDownload, ARangeAnsweredWholeRestartsAsOneStreamFromZero) {
    struct Case {
        const char* name;
        std::vector<FakeDistServer::Answer> answers;
    };
    // Queued answers are used in order. In the second row the default Answer{} serves the first
    // piece normally, so the whole archive arrives when segmented fetching is already under way.
    const Case cases[] = {
        {"the first answer", {FakeDistServer::Answer::wholeArchive()}},
        {"a later piece", {FakeDistServer::Answer{}, FakeDistServer::Answer::wholeArchive()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(env.installDir());
        fs::create_directories(env.stagingDir());
        ByteSpans head;
        head.add(0, 3 << 20);
        writePartial(head, 3 << 20, false);
        env.settings->modify([](config::LauncherConfig& s) { s.CurrentVersion = "0.9"; });
        env.clearProgress();
        for (const auto& a : c.answers) env.server.queue(a);
        const std::size_t before = env.server.downloadRequests().size();

        auto r = env.download();
        ASSERT_TRUE(r.has_value()) << r.error().message();
        expectInstalled();
        const auto requests = env.server.downloadRequests();
        // The last request is the single stream, sent without a range. The count below shows that
        // it is the only such request of the round.
        EXPECT_FALSE(requests.back().hasHeader("Range"));
        const auto ranged = std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                                          [](const auto& q) { return q.hasHeader("Range"); });
        EXPECT_EQ(static_cast<std::size_t>(ranged), requests.size() - before - 1);
        // The single stream counts from zero, not from the bytes it threw away.
        const auto progress = env.progress();
        // The download begins with 3 MiB held, so a count below 3145728 can appear only after it
        // went back to zero.
        const auto restart = std::find_if(progress.begin(), progress.end(), [](const auto& p) {
            return p.Stage == "downloading" && p.BytesDownloaded < (3 << 20);
        });
        EXPECT_NE(restart, progress.end());
    }
}

TEST_F(SegmentedDownload, TheOthersFollowTheFirstAnswersRedirect) {
    FakeDistServer mirror;
    mirror.publish("20.0", archive);
    env.server.queue(FakeDistServer::Answer::redirect(mirror.url()));
    auto r = env.download();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    expectInstalled();
    // Only the first piece asks the original server. The others go straight to the mirror, where
    // the pieces together must cover the whole archive.
    EXPECT_EQ(env.server.downloadRequests().size(), 1u);
    const auto followed = mirror.downloadRequests();
    EXPECT_GE(followed.size(), 4u);
    ByteSpans asked;
    for (const auto& request : followed) {
        auto span = askedFor(request, size());
        ASSERT_TRUE(span);
        asked.add(span->begin, span->end);
    }
    EXPECT_EQ(asked.spans(), (std::vector<ByteSpan>{{0, size()}}));
}

TEST_F(SegmentedDownload, APermanentRefusalOfOnePieceEndsThemAll) {
    // The first piece is served normally so that the 404 meets a later one, while other
    // connections may be running.
    env.server.queue(FakeDistServer::Answer{});
    env.server.queue(FakeDistServer::Answer::withStatus(404));
    auto r = env.download();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "download failed: server returned status 404");
    // Nobody asks again after the refusal: at most the pieces already under way.
    EXPECT_LE(env.server.downloadRequests().size(), 5u);
    // The failure leaves the partial file in place, so what has arrived isn't thrown away.
    EXPECT_TRUE(fs::exists(env.partialFile("20.0")));
}

TEST_F(SegmentedDownload, TheBandwidthLimitHoldsForAllConnectionsTogether) {
    constexpr std::int64_t rate = 4'000'000;
    // One limiter is given to the engine, and the connections have to share it. At 4,000,000 bytes
    // per second, 12 MiB takes about 3.1 seconds; four connections with a full allowance each
    // would need about 0.8.
    env.engine->setBandwidthLimit(std::make_shared<net::RateLimiter>(rate));
    const auto begin = std::chrono::steady_clock::now();
    auto r = env.download();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_GE(env.server.downloadRequests().size(), 4u);
    // Allows 10 percent over the rate, that is 4,400,000 bytes per second averaged over the whole
    // call.
    EXPECT_LE(static_cast<double>(size()) / seconds, rate * 1.1) << seconds << " s";
}

}  // namespace
