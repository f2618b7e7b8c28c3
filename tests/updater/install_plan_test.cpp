// Planning an installation against the installed build's record, and
// turning the entries to fetch into range requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "updater/install_plan.hpp"
#include "updater/stage_ranges.hpp"

namespace {

using updater::TargetAction;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Unpacked size is set to twice the compressed length, so a test can tell which of the two a plan
// adds up. With the default of 10 compressed bytes, the size is 20.
archive::IndexEntry entry(std::string name, std::string sha, std::uint32_t mode = 0644,
                          archive::EntryKind kind = archive::EntryKind::File, std::uint64_t offset = 0,
                          std::uint64_t compressed = 10) {
    archive::IndexEntry e;
    e.name = std::move(name);
    e.sha256 = std::move(sha);
    e.mode = mode;
    e.kind = kind;
    e.size = compressed * 2;
    e.dataOffset = offset;
    e.compressedSize = compressed;
    return e;
}

// The 20 equals the size entry() gives by default (10 * 2). A record and an entry made with the
// same hash and mode therefore differ only where a test makes them differ.
updater::RecordedFile recorded(std::string path, std::string sha, std::uint32_t mode = 0644, bool link = false) {
    return updater::RecordedFile{std::move(path), link, 20, mode, std::move(sha)};
}

TEST(InstallPlan, FetchesOnlyWhatDiffersAndRemovesOnlyWhatTheOldBuildInstalled) {
    updater::InstallRecord installed;
    installed.version = "1";
    // Each recorded path stands for one outcome: unchanged, new bytes, new mode only, dropped from
    // the new build, renamed by letter case, and damaged on disk.
    installed.files = {recorded("a/same", "s1"), recorded("a/changed", "old"), recorded("a/mode", "m1", 0644),
                       recorded("a/gone", "g1"), recorded("a/Renamed", "r1"), recorded("a/damaged", "d1")};
    const std::vector<archive::IndexEntry> entries = {
        entry("a/", "", 0755, archive::EntryKind::Directory), entry("a/same", "s1"),  entry("a/changed", "new"),
        entry("a/mode", "m1", 0755),                           entry("a/added", "n1"), entry("a/renamed", "r1"),
        entry("a/damaged", "d1")};

    // The last argument names paths to fetch again even though record and archive agree: a/damaged
    // has hash d1 in both and would otherwise be kept.
    auto plan = updater::planInstall(entries, &installed, {"a/damaged"});
    ASSERT_TRUE(plan) << plan.error().message();
    std::map<std::string, TargetAction> actions;
    for (const auto& t : plan->targets) actions[t.path] = t.action;
    EXPECT_EQ(actions["a/same"], TargetAction::Keep);
    EXPECT_EQ(actions["a/changed"], TargetAction::Stage);
    EXPECT_EQ(actions["a/mode"], TargetAction::Chmod);
    EXPECT_EQ(actions["a/added"], TargetAction::Stage);
    // Same bytes under another letter case: on a case-sensitive volume the old name would linger.
    EXPECT_EQ(actions["a/renamed"], TargetAction::Stage);
    EXPECT_EQ(actions["a/damaged"], TargetAction::Stage);
    // ElementsAre also checks order, here that of the record; plain byte order would put a/Renamed
    // first. a/changed and a/damaged are absent because their paths live on in the new build.
    EXPECT_THAT(plan->removals, ElementsAre("a/gone", "a/Renamed"));
    EXPECT_EQ(plan->stageCount, 4u);
    // Four staged entries (changed, added, renamed, damaged) at 10 compressed bytes each give 40;
    // unpacked sizes would give 80. The directory, the kept file and the mode change add nothing.
    EXPECT_EQ(plan->fetchBytes, 40u);
}

TEST(InstallPlan, WithoutARecordEverythingIsStagedAndNothingRemoved) {
    const std::vector<archive::IndexEntry> entries = {entry("x", "1"), entry("y", "")};
    auto plan = updater::planInstall(entries, nullptr);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->stageCount, 2u);
    EXPECT_TRUE(plan->removals.empty());
    // Staged names must differ, or one fetched file would overwrite the other before either is
    // installed.
    EXPECT_NE(plan->targets[0].stagedName, plan->targets[1].stagedName);
}

TEST(InstallPlan, RefusesEntriesThatCannotBothBeInstalled) {
    struct Case {
        std::vector<archive::IndexEntry> entries;
        const char* expected;
    };
    // In the first row a/b is a file while A/b/c needs A/b as a directory, which clashes once
    // letter case is ignored.
    const Case cases[] = {
        {{entry("a/b", "1"), entry("A/b/c", "2")}, "cannot both be installed"},
        {{entry("../x", "1")}, "would be written outside the install directory"},
        {{entry(".download/x", "1")}, "uses a name the launcher keeps for itself"},
        {{entry(".TARVINE/record.json", "1")}, "uses a name the launcher keeps for itself"},
        {{entry("/", "1")}, "has no file name"},
        // The record and the journal are JSON: a name that is not UTF-8 could not be written there.
        {{entry("Tarvine.app/\x94bad", "1")}, "archive entry name is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto plan = updater::planInstall(c.entries, nullptr);
        // This has to stop the test on failure, since a plan that was accepted has no error to
        // read on the next line.
        ASSERT_FALSE(plan) << c.expected;
        EXPECT_THAT(plan.error().message(), HasSubstr(c.expected));
    }
}

TEST(InstallPlan, LinkTargetsMustStayInside) {
    struct Case {
        const char* path;
        const char* target;
        bool allowed;
    };
    // Targets are resolved from the directory holding the link. From App/Contents/Frameworks,
    // "../../Resources/y" climbs to App and lands on App/Resources/y. From App, "../y" still ends
    // in the install root, while "../../y" goes one level above it.
    const Case cases[] = {
        {"F.framework/Versions/Current", "A", true},
        {"F.framework/F", "Versions/Current/F", true},
        {"App/Contents/Frameworks/x", "../../Resources/y", true},
        {"App/x", "../y", true},
        {"App/x", "../../y", false},
        {"x", "/etc/passwd", false},
        {"App/x", "sub/../../y", false},  // ".." after a name could climb out through a link
        {"App/x", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(updater::linkTargetAllowed(c.path, c.target), c.allowed) << c.path << " -> " << c.target;
}

TEST(RangePlan, MergesNeighboursAndSplitsForParallelTransfers) {
    updater::InstallPlan plan;
    // Four entries close together, one far away.
    const std::uint64_t mib = 1u << 20;
    plan.targets.resize(5);
    // Each of the first four entries is 3 MiB long and starts 50 bytes after the previous one
    // ends, so the gaps are far below the 64 KiB allowance used below.
    const std::uint64_t offsets[] = {100, 100 + 3 * mib + 50, 100 + 6 * mib + 100, 100 + 9 * mib + 150, 900 * mib};
    for (std::size_t i = 0; i < 5; ++i) plan.targets[i].entry = entry("f" + std::to_string(i), "", 0644,
                                                                      archive::EntryKind::File, offsets[i], 3 * mib);

    // The indices into plan.targets are passed out of file order on purpose; the ranges must still
    // come back sorted by offset.
    auto single = updater::planRanges(plan, {3, 1, 0, 2, 4}, 64 * 1024, 1);
    ASSERT_EQ(single.size(), 2u);
    EXPECT_EQ(single[0].first, 100u);
    // The end of a range is inclusive, as in an HTTP Range header, hence the minus one.
    EXPECT_EQ(single[0].last, offsets[3] + 3 * mib - 1);
    EXPECT_THAT(single[0].targets, ElementsAre(0, 1, 2, 3));
    EXPECT_EQ(single[1].first, 900 * mib);

    auto four = updater::planRanges(plan, {0, 1, 2, 3, 4}, 64 * 1024, 4);
    // The distant entry needs a range of its own, so the run of four neighbours is divided over
    // the other three.
    ASSERT_EQ(four.size(), 4u);
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < four.size(); ++i) {
        all.insert(all.end(), four[i].targets.begin(), four[i].targets.end());
        if (i > 0) {
            // With inclusive ends, even an equal value would mean one byte fetched twice.
            EXPECT_GT(four[i].first, four[i - 1].last) << "ranges overlap";
        }
    }
    // Each entry appears exactly once and in order, so splitting happens between entries and not
    // inside one.
    EXPECT_THAT(all, ElementsAre(0, 1, 2, 3, 4));

    // The 50 bytes between entries 0 and 1 exceed an allowance of 0, so they are not merged even
    // with a single transfer requested.
    auto apart = updater::planRanges(plan, {0, 1}, 0, 1);
    EXPECT_EQ(apart.size(), 2u) << "without a gap allowance, entries with headers between them stay apart";
}

}  // namespace
