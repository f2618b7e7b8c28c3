// Installations as transactions: whatever happens (a damaged entry, a
// cancellation, a planted link, a crash in the middle of the commit), the
// install directory holds exactly one build, and only files an installation
// put there are ever removed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/build_index.hpp"
#include "support/fake_dist_server.hpp"
#include "support/scratch_mount.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "updater/beneath.hpp"
#include "updater/commit.hpp"
#include "updater/install_layout.hpp"
#include "updater/install_record.hpp"
#include "updater/install_transaction.hpp"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::ScratchMount;
using testing_support::TempDir;
using testing_support::writeFile;
using testing_support::ZipBuilder;
using testing_support::ZipMethod;
using ::testing::HasSubstr;

namespace {

// Uses lstat so that a link reports its own mode and not that of its target. The mask keeps the
// permission, setuid, setgid and sticky bits. A path that cannot be read gives 0xFFFFFFFF, which
// no masked mode can equal, so a missing file fails a comparison instead of passing as mode 0.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
    return st.st_mode & 07777;
}

// Everything visible in an install directory: path -> kind, mode and bytes
// (a link's target). The launcher's own folders are left out.
std::map<std::string, std::string> treeOf(const fs::path& dir) {
    std::map<std::string, std::string> tree;
    // The recursive iterator does not descend into links to directories by default, so what lies
    // behind a link is not listed.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), dir).string();
        // A prefix test on the relative path, so it also covers names that merely begin this way.
        // What is skipped here is invisible to every before-and-after comparison, which is why the
        // tests look at the journal, the staging folder and the record separately.
        if (rel.starts_with(".tarvine") || rel.starts_with(".download")) {
            // is_directory follows links, hence the second condition. Children of a skipped folder
            // would fail the prefix test as well; stopping the descent just saves walking them.
            if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
            continue;
        }
        // Links have to be tested first: is_directory looks through a link, so a link to a folder
        // would otherwise be taken for a folder.
        if (it->is_symlink()) {
            tree[rel] = "link " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            // Folders carry no mode, so a difference in a folder's permissions does not show up in
            // a comparison of two trees.
            tree[rel] = "dir";
        } else {
            // The mode is written in decimal: a 0755 file holding "helper two" becomes "file 493
            // helper two", and 0644 reads 420. Mode and bytes share one string, so a change in
            // either makes two trees unequal.
            tree[rel] = "file " + std::to_string(modeOf(it->path())) + " " + readFile(it->path());
        }
    }
    return tree;
}

ZipBuilder buildOne() {
    ZipBuilder zip;
    zip.directory("Tarvine.app/");
    zip.unixFile("Tarvine.app/Contents/MacOS/Launch", "#!/bin/sh\necho one\n", 0100755);
    zip.unixFile("Tarvine.app/Contents/Resources/helper", "helper one", 0100644);
    zip.unixFile("Tarvine.app/Contents/Resources/shared.dat", "unchanged bytes", 0100644);
    zip.unixFile("Tarvine.app/Contents/Resources/old.dat", "only in one", 0100644);
    return zip;
}

// Several tests depend on these exact entries: four files besides the folder entry, with
// MacOS/Tarvine the first one in the record and the first one named when staged files are missing.
// Changing the list means changing those expectations too.
ZipBuilder buildTwo() {
    ZipBuilder zip;
    zip.directory("Tarvine.app/");
    zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\necho two\n", 0100755);
    zip.unixFile("Tarvine.app/Contents/Resources/helper", "helper two", 0100755);
    zip.unixFile("Tarvine.app/Contents/Resources/shared.dat", "unchanged bytes", 0100644);
    zip.unixFile("Tarvine.app/Contents/Resources/new.dat", "only in two", 0100644);
    return zip;
}

// Each test gets its own temporary directory with an empty install directory in it. The helpers
// open the install root afresh on every call, as separate runs of the launcher would, so state
// passes from one call to the next through the disk and not through an open root.
class InstallEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The umask belongs to the whole process and filters the modes of newly made files. Fixing
        // it at 022 leaves 0644 and 0755 as they are, so the mode checks do not depend on the
        // shell that started the tests. TearDown puts the old one back.
        oldUmask_ = ::umask(022);
        install_ = dir_ / "install";
        fs::create_directories(install_);
    }
    void TearDown() override { ::umask(oldUmask_); }

    // Writes the archive, completes any commit left pending, then installs from the whole archive.
    // An error at any stage is returned as it is, so a test cannot tell from the status alone
    // which stage failed and compares the message instead.
    core::Status install(const ZipBuilder& zip, const std::string& version, updater::InstallHooks hooks = {},
                         std::stop_token stop = {}) {
        // The archive is named after the version, so two installations with the same version
        // string in one test use the same archive path.
        const fs::path archive = dir_ / (version + ".zip");
        zip.write(archive);
        auto root = updater::InstallRoot::open(install_.string(), true);
        if (!root) return core::fail(root.error());
        // A test that passes its own onCommitted replaces this one, and committedVersion_ then
        // stays as it was.
        if (!hooks.onCommitted)
            hooks.onCommitted = [this](const updater::InstallRecord& r) { committedVersion_ = r.version; };
        // A pending commit has to be finished before a new installation starts, because the new
        // one is worked out against what the directory and its record hold at that point.
        if (auto done = updater::rollForward(*root, hooks); !done) return done;
        updater::ArchiveBuild build;
        build.version = version;
        return updater::installArchive(stop, *root, archive.string(), build, hooks, nullptr, 0u);
    }

    // Installs `zip` entry by entry from ranges of the archive, as a build
    // with an index is installed: only what differs from the record is fetched.
    core::Status installFromIndex(const ZipBuilder& zip, const std::string& version, updater::InstallHooks hooks = {}) {
        const fs::path archive = dir_ / (version + ".zip");
        zip.write(archive);
        // The index is computed from the very archive the server hands out below, so the ranges it
        // describes fit the served bytes.
        auto index = archive::computeIndex(archive.string(), version, "macos", "");
        if (!index) return core::fail(index.error());
        // The server is kept for the rest of the test, so a second installation from an index adds
        // its archive to the same server.
        if (!server_) server_ = std::make_unique<testing_support::FakeDistServer>();
        server_->serveArchive(version, readFile(archive));
        auto root = updater::InstallRoot::open(install_.string(), true);
        if (!root) return core::fail(root.error());
        if (auto done = updater::rollForward(*root, hooks); !done) return done;
        const updater::IndexSource source{&*index, "", server_->url() + "/api/v1/builds/download/" + version + "/macos", 0};
        // Read after the roll-forward, since completing a commit rewrites the record. With a stale
        // record the plan would compare the new build with files that have already been replaced.
        const auto installed = updater::readInstallRecord(*root);
        // On a first installation there is no record, and the plan is made with a null pointer in
        // its place.
        auto plan = updater::planFromIndex(*root, source, installed ? &*installed : nullptr);
        if (!plan) return core::fail(plan.error());
        // The hooks are passed on untouched: unlike install(), this path does not set
        // committedVersion_ by itself.
        auto fetched = updater::installPlanFromRanges({}, *root, source, *plan, hooks);
        if (!fetched) return core::fail(fetched.error());
        return {};
    }

    // Does what a start of the launcher does before anything else, with no installation after it.
    // committedVersion_ changes if a commit is completed here, so a test that wants to see this
    // clears it first.
    core::Status rollForward() {
        auto root = updater::InstallRoot::open(install_.string(), false);
        if (!root) return core::fail(root.error());
        updater::InstallHooks hooks;
        hooks.onCommitted = [this](const updater::InstallRecord& r) { committedVersion_ = r.version; };
        return updater::rollForward(*root, hooks);
    }

    // Takes away what was staged, to show what a commit does when its sources are gone. The paths
    // are collected before anything is deleted, because whether a directory iterator notices
    // deletions made while it runs is unspecified. An empty staging folder fails the test, as
    // there would be nothing to take away.
    void removeStagedFiles() const {
        std::vector<fs::path> staged;
        for (const auto& e : fs::directory_iterator(install_ / ".tarvine/staging")) staged.push_back(e.path());
        ASSERT_FALSE(staged.empty());
        for (const auto& path : staged) fs::remove(path);
    }

    // The journal is there from just before commit step 0 until the commit is done with. While it
    // exists, the next opening has a commit to complete.
    bool journalLeft() const { return fs::exists(install_ / ".tarvine" / "journal.json"); }

    // Installs `one`, then `two` with the commit cut (the process killed)
    // after each of its steps in turn, then completes it as the next start
    // does: each time the directory must hold exactly what an uncut commit
    // leaves. Install directories are made under `base`.
    void crashAtEveryStep(const ZipBuilder& one, const ZipBuilder& two, const fs::path& base) {
        // The uncut run has a directory of its own, and its result is the yardstick for every cut
        // run. The tree taken after build one only proves that the two builds differ; if they were
        // equal, a commit that did nothing would pass.
        install_ = base / "reference";
        ASSERT_TRUE(install(one, "1.0"));
        const auto original = treeOf(install_);
        auto uncut = install(two, "2.0");
        ASSERT_TRUE(uncut) << uncut.error().message();
        const auto expected = treeOf(install_);
        ASSERT_NE(original, expected);

        install_ = base / "install";
        // The number of steps is not known here, so the loop tries cut points 0, 1, 2 and so on
        // until the child finishes without reaching its cut. A commit whose steps are numbered 0
        // to 9 makes eleven rounds: ten cut ones and a last one that runs through.
        for (std::size_t crashAfter = 0;; ++crashAfter) {
            SCOPED_TRACE("cut after step " + std::to_string(crashAfter));
            // Each round starts from nothing, the launcher's own folder included, so that a
            // journal or record of the round before cannot influence this one.
            fs::remove_all(install_);
            fs::create_directories(install_);
            ASSERT_TRUE(install(one, "1.0"));

            // The commit runs in a child process so that it can die halfway while the test lives
            // on. The child leaves through _exit in every case: no destructor or exit handler
            // runs, which is as close to a kill as the process can come, and the fixture's
            // directory stays for the parent to inspect.
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                updater::InstallHooks hooks;
                hooks.afterCommitStep = [crashAfter](std::size_t done) {
                    // Exit status 42 stands for the planned cut. The child otherwise reports 0 for
                    // an installation that succeeded and 1 for one that failed, and the parent
                    // tells the three apart.
                    if (done == crashAfter) ::_exit(42);
                };
                auto r = install(two, "2.0", hooks);
                ::_exit(r ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            // Status 0 means that no step had the number crashAfter, so all the cut points have
            // been tried. Status 1 ends up in the branch below and fails there against 42.
            const bool reachedTheEnd = WEXITSTATUS(status) == 0;
            if (!reachedTheEnd) {
                ASSERT_EQ(WEXITSTATUS(status), 42);
                EXPECT_TRUE(journalLeft());
                // The parent's installation of build one left "1.0" here, and whatever the child
                // set is lost with its memory. After clearing, "2.0" can only come from the
                // roll-forward.
                committedVersion_.clear();
                auto completed = rollForward();
                ASSERT_TRUE(completed) << completed.error().message();
                EXPECT_EQ(committedVersion_, "2.0");
            }
            // These checks also run in the last, uncut round; the break comes after them.
            EXPECT_EQ(treeOf(install_), expected);
            EXPECT_EQ(record()->version, "2.0");
            EXPECT_FALSE(stagingLeft());
            EXPECT_FALSE(journalLeft());
            if (reachedTheEnd) break;
            // Keeps a commit that goes on taking steps from making this loop endless. A commit
            // with more than 50 steps would need a higher bound.
            ASSERT_LT(crashAfter, 50u);
        }
    }

    // Reads the record from disk through a freshly opened root, so it shows what a later start
    // would see. It gives nullopt if the directory cannot be opened; tests that go straight to its
    // fields count on an installation having succeeded before.
    std::optional<updater::InstallRecord> record() {
        auto root = updater::InstallRoot::open(install_.string(), false);
        if (!root) return std::nullopt;
        return updater::readInstallRecord(*root);
    }

    // The folder itself has to be gone: an empty staging folder still counts as left behind.
    bool stagingLeft() const { return fs::exists(install_ / ".tarvine" / "staging"); }

    TempDir dir_;
    // Not fixed for the whole test: crashAtEveryStep and the test of the full volume point it
    // elsewhere, and the helpers follow, since they read it on each call.
    fs::path install_;
    // Set by the onCommitted hook in this process. It keeps its value through a failed
    // installation, so it tells of the last commit reported, not of the last attempt.
    std::string committedVersion_;
    mode_t oldUmask_ = 0;
    std::unique_ptr<testing_support::FakeDistServer> server_;  // made by the first installation from an index
};

TEST_F(InstallEngineTest, UpdateReplacesTheBuildAndKeepsWhatThePlayerAdded) {
    ASSERT_TRUE(install(buildOne(), "1.0"));
    // One file of the player's lies in a folder the builds know nothing of, the other among the
    // build's own files, where clearing out the whole folder would destroy it.
    writeFile(install_ / "saves" / "slot1.sav", "player progress");
    writeFile(install_ / "Tarvine.app" / "Contents" / "Resources" / "mod.txt", "a mod");

    auto updated = install(buildTwo(), "2.0");
    ASSERT_TRUE(updated) << updated.error().message();

    const fs::path app = install_ / "Tarvine.app" / "Contents";
    EXPECT_FALSE(fs::exists(app / "MacOS" / "Launch")) << "the old build's executable would still be started";
    EXPECT_EQ(readFile(app / "MacOS" / "Tarvine"), "#!/bin/sh\necho two\n");
    // helper was 0644 in build one and is 0755 in build two.
    EXPECT_EQ(modeOf(app / "Resources" / "helper"), 0755u) << "the build decides the mode, not the file it replaces";
    EXPECT_FALSE(fs::exists(app / "Resources" / "old.dat"));
    EXPECT_EQ(readFile(app / "Resources" / "new.dat"), "only in two");
    EXPECT_EQ(readFile(install_ / "saves" / "slot1.sav"), "player progress");
    EXPECT_EQ(readFile(app / "Resources" / "mod.txt"), "a mod");

    EXPECT_EQ(committedVersion_, "2.0");
    auto rec = record();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->version, "2.0");
    // The four files of build two. Neither its folder entry nor the player's mod.txt is counted: a
    // file listed here is one a later installation may remove.
    ASSERT_EQ(rec->files.size(), 4u);
    EXPECT_EQ(rec->files[0].path, "Tarvine.app/Contents/MacOS/Tarvine");
    EXPECT_EQ(rec->files[0].sha256, testing_support::sha256Hex("#!/bin/sh\necho two\n"));
    EXPECT_FALSE(stagingLeft());
    EXPECT_FALSE(fs::exists(install_ / ".tarvine" / "journal.json"));
}

// A file of the player's where a new build ships one of its own is renamed
// aside, never overwritten, and never becomes the launcher's to remove.
TEST_F(InstallEngineTest, APlayersFileWhereTheBuildShipsOneIsKeptAside) {
    ASSERT_TRUE(install(buildOne(), "1.0"));
    const fs::path res = install_ / "Tarvine.app/Contents/Resources";
    writeFile(res / "new.dat", "the player's notes");
    // The first name for keeping a file aside is taken already, so the launcher has to count on to
    // .player-2 rather than overwrite the older notes.
    writeFile(res / "new.dat.player-1", "older notes");

    std::vector<updater::KeptAside> kept;
    updater::InstallHooks hooks;
    hooks.onKeptAside = [&](const std::vector<updater::KeptAside>& k) { kept = k; };
    auto updated = install(buildTwo(), "2.0", hooks);
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(readFile(res / "new.dat"), "only in two");
    EXPECT_EQ(readFile(res / "new.dat.player-2"), "the player's notes");
    EXPECT_EQ(readFile(res / "new.dat.player-1"), "older notes");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].path, "Tarvine.app/Contents/Resources/new.dat");
    EXPECT_EQ(kept[0].keptAs, "Tarvine.app/Contents/Resources/new.dat.player-2");
    const auto rec = record();
    ASSERT_TRUE(rec);
    for (const auto& f : rec->files) EXPECT_EQ(f.path.find(".player-"), std::string::npos) << f.path;

    // The next build without the file removes the build's own, and only it.
    ASSERT_TRUE(install(buildOne(), "3.0"));
    // The record of 2.0 lists new.dat but neither of the .player- files, and that is what decides
    // which of the three are removed.
    EXPECT_FALSE(fs::exists(res / "new.dat"));
    EXPECT_EQ(readFile(res / "new.dat.player-2"), "the player's notes");
    EXPECT_EQ(readFile(res / "new.dat.player-1"), "older notes");
}

// Which files at a path of the new build are the player's.
struct OwnerCase {
    // Also becomes the name of the test, so it has to be unique and made of letters and digits.
    const char* label;
    bool earlierBuild;                                  // build one installed first
    // Runs after the earlier build, if there is one, and before build two. It is called without a
    // check for null, so each case needs one; addToBuild and check may be null.
    std::function<void(const fs::path& install, const fs::path& outside)> place;
    std::function<void(ZipBuilder&)> addToBuild;        // more entries of build two
    // Compared in full and in order with what onKeptAside reports. An empty list means that
    // nothing may be reported at all.
    std::vector<std::pair<std::string, std::string>> keptAside;  // path, kept as
    std::function<void(const fs::path& install, const fs::path& outside)> check;
    // Makes googletest print the label of a failing case instead of the raw bytes of the struct.
    friend void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.label; }
};

class InstallOwnerTest : public InstallEngineTest, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(InstallOwnerTest, OnlyThePlayersFilesAreKeptAside) {
    const auto& c = GetParam();
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    // Without this step there is no record, so no file found in the directory can be one the
    // launcher put there.
    if (c.earlierBuild) ASSERT_TRUE(install(buildOne(), "1.0"));
    c.place(install_, outside);
    ZipBuilder two = buildTwo();
    if (c.addToBuild) c.addToBuild(two);

    std::vector<std::pair<std::string, std::string>> kept;
    updater::InstallHooks hooks;
    hooks.onKeptAside = [&](const std::vector<updater::KeptAside>& k) {
        for (const auto& e : k) kept.emplace_back(e.path, e.keptAs);
    };
    auto updated = install(two, "2.0", hooks);
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(kept, c.keptAside);
    EXPECT_EQ(readFile(install_ / "Tarvine.app/Contents/Resources/new.dat"), "only in two");
    EXPECT_EQ(readFile(install_ / "Tarvine.app/Contents/MacOS/Tarvine"), "#!/bin/sh\necho two\n");
    const auto rec = record();
    ASSERT_TRUE(rec);
    // A kept file that got into the record would count as the launcher's, and a later build
    // without it would delete it.
    for (const auto& f : rec->files)
        for (const auto& [path, keptAs] : kept) EXPECT_NE(f.path, keptAs) << "the record adopted a file of the player's";
    if (c.check) c.check(install_, outside);
}

// Build two ships this path and build one does not, so a file found here before the update is the
// player's even when an earlier build is installed.
const std::string kNew = "Tarvine.app/Contents/Resources/new.dat";

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallOwnerTest,
    ::testing::Values(
        OwnerCase{"NothingInstalledYet", false,
                  [](const fs::path& in, const fs::path&) {
                      // Nothing is installed, so there is no record to claim this file, and the
                      // build's executable of the same name must not overwrite it.
                      writeFile(in / "Tarvine.app/Contents/MacOS/Tarvine", "my own start script");
                  },
                  nullptr,
                  {{"Tarvine.app/Contents/MacOS/Tarvine", "Tarvine.app/Contents/MacOS/Tarvine.player-1"}},
                  [](const fs::path& in, const fs::path&) {
                      EXPECT_EQ(readFile(in / "Tarvine.app/Contents/MacOS/Tarvine.player-1"), "my own start script");
                  }},
        // Replacing the same bytes loses nothing of the player's.
        OwnerCase{"TheSameBytesAsTheBuilds", true,
                  [](const fs::path& in, const fs::path&) { writeFile(in / kNew, "only in two"); }, nullptr, {},
                  [](const fs::path& in, const fs::path&) { EXPECT_FALSE(fs::exists(in / (kNew + ".player-1"))); }},
        // The link itself moves aside; what it points at is not touched.
        OwnerCase{"ALinkOfThePlayers", true,
                  [](const fs::path& in, const fs::path& out) {
                      writeFile(out / "mine.txt", "outside the install directory");
                      fs::create_symlink(out / "mine.txt", in / kNew);
                  },
                  nullptr, {{kNew, kNew + ".player-1"}},
                  [](const fs::path& in, const fs::path& out) {
                      // Had the installation opened the path and written to it, the bytes would
                      // have landed in mine.txt outside the directory. The link has to be renamed
                      // and a real file put in its place.
                      EXPECT_FALSE(fs::is_symlink(in / kNew));
                      ASSERT_TRUE(fs::is_symlink(in / (kNew + ".player-1")));
                      EXPECT_EQ(fs::read_symlink(in / (kNew + ".player-1")), out / "mine.txt");
                      EXPECT_EQ(readFile(out / "mine.txt"), "outside the install directory");
                  }},
        // A name the build itself ships would be overwritten in the same commit.
        OwnerCase{"ANameTheBuildShips", true,
                  [](const fs::path& in, const fs::path&) { writeFile(in / kNew, "the player's notes"); },
                  [](ZipBuilder& z) { z.unixFile(kNew + ".player-1", "the build's own", 0100644); },
                  {{kNew, kNew + ".player-2"}},
                  [](const fs::path& in, const fs::path&) {
                      // On disk .player-1 is free when the update starts, but the build is about
                      // to fill it. The search for a name therefore has to consider the build's
                      // paths as well as the files present, and arrives at .player-2.
                      EXPECT_EQ(readFile(in / (kNew + ".player-1")), "the build's own");
                      EXPECT_EQ(readFile(in / (kNew + ".player-2")), "the player's notes");
                  }}),
    [](const auto& info) { return std::string(info.param.label); });


// Records of earlier launchers name no archive; they still read, and the
// next installation simply writes the fuller record.
TEST(InstallRecordFormat, ARecordWithoutTheArchiveStillReads) {
    const std::string older =
        R"({"format":1,"version":"1.0","index_sha256":"","release_sequence":5,)"
        R"("files":[{"path":"a.txt","kind":"file","size":1,"mode":420,"sha256":"ab"}]})";
    auto record = updater::parseRecord(older);
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->version, "1.0");
    EXPECT_EQ(record->releaseSequence, 5);
    EXPECT_EQ(record->archiveSha256, "");
    EXPECT_EQ(record->archiveSize, 0);
    EXPECT_EQ(record->manifestSha256, "");
    ASSERT_EQ(record->files.size(), 1u);
    EXPECT_TRUE(record->files[0].chunks.empty());
}

// A file's chunk list survives the record; one that cannot be right (it
// does not add up to the file, or is not a list) is dropped, never read
// as offsets into the wrong bytes, and the rest of the record still reads.
TEST(InstallRecordFormat, ChunkListsRoundTripAndAWrongOneIsDropped) {
    updater::InstallRecord written;
    written.version = "2.0";
    written.manifestSha256 = std::string(64, 'c');
    updater::RecordedFile file{"data.pack", false, 3 + 70000, 0644, std::string(64, 'a'), {}};
    file.chunks = {{crypto::sha256(std::string_view("one")), 3}, {crypto::sha256(std::string_view("two")), 70000}};
    written.files.push_back(file);
    auto read = updater::parseRecord(updater::serializeRecord(written));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->manifestSha256, written.manifestSha256);
    ASSERT_EQ(read->files.size(), 1u);
    EXPECT_EQ(read->files[0].chunks, file.chunks);

    const std::string list = updater::encodeChunkList(file.chunks);
    const struct {
        const char* name;
        std::string chunks;
    } wrong[] = {
        {"sizes that do not add up to the file", updater::encodeChunkList({file.chunks[0]})},
        {"cut short", list.substr(0, list.size() - 1)},
        {"not hexadecimal", std::string(list.size(), 'z')},
        {"a chunk of no bytes", list.substr(0, 64) + "00000000"},
    };
    for (const auto& c : wrong) {
        SCOPED_TRACE(c.name);
        auto doc = nlohmann::json::parse(updater::serializeRecord(written));
        doc["files"][0]["chunks"] = c.chunks;
        auto parsed = updater::parseRecord(doc.dump());
        ASSERT_TRUE(parsed) << parsed.error().message();
        ASSERT_EQ(parsed->files.size(), 1u);
        EXPECT_TRUE(parsed->files[0].chunks.empty());
    }
}

// Size and hash are the same in both builds, so an update that compared only those would leave the
// tool at 0644.
TEST_F(InstallEngineTest, AModeOnlyChangeNeedsNoNewBytes) {
    ZipBuilder one;
    one.unixFile("Tarvine.app/Contents/MacOS/tool", "same", 0100644);
    ASSERT_TRUE(install(one, "1"));
    ZipBuilder two;
    two.unixFile("Tarvine.app/Contents/MacOS/tool", "same", 0100755);
    ASSERT_TRUE(install(two, "2"));
    EXPECT_EQ(modeOf(install_ / "Tarvine.app/Contents/MacOS/tool"), 0755u);
}

// Each way an installation can fail before its commit leaves the previous
// build exactly as it was, and frees what it staged.
struct FailureCase {
    const char* label;
    // Changes build two before it is written; null leaves the archive as it is.
    std::function<void(ZipBuilder&)> damage;
    bool cancel = false;
    // Part of the error message. A case passes only if the installation fails for its own reason
    // and not for some other one.
    const char* expected;
};

class InstallFailureTest : public InstallEngineTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InstallFailureTest, LeavesThePreviousBuildWhole) {
    ASSERT_TRUE(install(buildOne(), "1.0"));
    const auto before = treeOf(install_);

    ZipBuilder two = buildTwo();
    // A 3 MiB entry whose bytes are computed when asked for. It stands between small entries, so a
    // fault in it comes with files before it and another one after it.
    two.generated("Tarvine.app/Contents/Resources/big.pak",
                  {3 << 20, [](std::uint64_t o, char* out, std::size_t n) {
                       // Each byte depends on its absolute offset alone, so the content is the
                       // same whatever chunks it is asked for in: offset 1 gives 31, and offset 9
                       // gives 279 % 251 = 28.
                       for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((o + i) * 31 % 251);
                   }});
    two.unixFile("Tarvine.app/Contents/Resources/z-last.dat", "last", 0100644);
    if (GetParam().damage) GetParam().damage(two);
    std::stop_source stop;
    // The stop is requested before the installation begins, so the case does not depend on timing.
    if (GetParam().cancel) stop.request_stop();

    auto result = install(two, "2.0", {}, stop.get_token());
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), HasSubstr(GetParam().expected));
    EXPECT_EQ(treeOf(install_), before);
    EXPECT_EQ(record()->version, "1.0");
    EXPECT_FALSE(stagingLeft());
}

// The cases cover damage found while unpacking, a cancellation, and names or link targets that are
// refused. For the link that leaves: evil lies in Tarvine.app/Contents, so the first ".." leads to
// Tarvine.app, the second to the install directory and the third above it, which makes
// "../../../etc" a target outside. The reserved name is refused because an archive could otherwise
// supply the launcher's own record.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallFailureTest,
    ::testing::Values(
        FailureCase{"DamagedEntry",
                    [](ZipBuilder& z) {
                        // entries() gives read-only access, so the cast is needed to set the flag
                        // on an entry already added. The builder itself is not const.
                        for (auto& e : const_cast<std::deque<testing_support::ZipEntry>&>(z.entries()))
                            if (e.name.ends_with("big.pak")) e.corruptCrc = true;
                    },
                    false, "\"Tarvine.app/Contents/Resources/big.pak\": CRC error"},
        FailureCase{"Cancelled", nullptr, true, "context canceled"},
        FailureCase{"EntryClimbsOut", [](ZipBuilder& z) { z.file("../escape.txt", "x"); }, false,
                    "would be written outside the install directory"},
        FailureCase{"LinkLeavesTheDirectory",
                    [](ZipBuilder& z) { z.symlink("Tarvine.app/Contents/evil", "../../../etc"); }, false,
                    "\"Tarvine.app/Contents/evil\" is a symbolic link to \"../../../etc\""},
        FailureCase{"AbsoluteLink", [](ZipBuilder& z) { z.symlink("Tarvine.app/abs", "/etc/passwd"); }, false,
                    "is a symbolic link to \"/etc/passwd\""},
        FailureCase{"LinkClimbsAfterDescending",
                    [](ZipBuilder& z) { z.symlink("Tarvine.app/Contents/l", "Resources/../../../x"); }, false,
                    "not a relative path inside the install directory"},
        FailureCase{"ReservedName", [](ZipBuilder& z) { z.file(".tarvine/record.json", "{}"); }, false,
                    "uses a name the launcher keeps for itself"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(InstallEngineTest, APlantedLinkIsNeverPassed) {
    ASSERT_TRUE(install(buildOne(), "1.0"));
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    const fs::path resources = install_ / "Tarvine.app" / "Contents" / "Resources";
    // The real folder has to go first, as the link takes its name. Build two has files under
    // Resources, so installing it means passing this point.
    fs::remove_all(resources);
    fs::create_directory_symlink(outside, resources);

    auto result = install(buildTwo(), "2.0");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), HasSubstr("refusing to pass the symbolic link " + resources.string()));
    EXPECT_TRUE(fs::is_empty(outside)) << "an installation wrote through a link it did not make";
    EXPECT_EQ(record()->version, "1.0");
}

// Three kinds of link: to a folder (Current to A), to a file reached through another link (Foo),
// and one that climbs but stays inside: Bar lies in Frameworks, so "../Frameworks/Foo.framework"
// goes up to Contents and down again.
TEST_F(InstallEngineTest, FrameworkLinksBecomeLinksThatResolve) {
    ZipBuilder zip;
    zip.unixFile("Tarvine.app/Contents/Frameworks/Foo.framework/Versions/A/Foo", "framework code", 0100755);
    zip.symlink("Tarvine.app/Contents/Frameworks/Foo.framework/Versions/Current", "A");
    zip.symlink("Tarvine.app/Contents/Frameworks/Foo.framework/Foo", "Versions/Current/Foo");
    zip.symlink("Tarvine.app/Contents/Frameworks/Bar", "../Frameworks/Foo.framework");
    ASSERT_TRUE(install(zip, "1.0"));

    const fs::path fw = install_ / "Tarvine.app/Contents/Frameworks";
    ASSERT_TRUE(fs::is_symlink(fw / "Foo.framework/Versions/Current"));
    EXPECT_EQ(fs::read_symlink(fw / "Foo.framework/Versions/Current"), "A");
    ASSERT_TRUE(fs::is_symlink(fw / "Foo.framework/Foo"));
    // This read goes through two links: Foo leads to Versions/Current/Foo, and Current leads to A.
    // It works only if both targets were stored exactly as the archive has them.
    EXPECT_EQ(readFile(fw / "Foo.framework/Foo"), "framework code");
    EXPECT_EQ(readFile(fw / "Bar/Versions/A/Foo"), "framework code");

    // A second installation of the same build replaces the links, never writes through them.
    ASSERT_TRUE(install(zip, "1.0"));
    EXPECT_TRUE(fs::is_symlink(fw / "Foo.framework/Versions/Current"));
}

TEST_F(InstallEngineTest, NamesThatDifferOnlyInLetterCaseAreOneFileAndTheLastWins) {
    ZipBuilder zip;
    zip.unixFile("Tarvine.app/Data/Readme.TXT", "first", 0100644);
    zip.unixFile("Tarvine.app/Data/other.txt", "other", 0100644);
    zip.unixFile("Tarvine.app/Data/readme.txt", "second", 0100644);
    ASSERT_TRUE(install(zip, "1.0"));
    // On a volume that tells letter case apart both names could exist side by side, so the first
    // one has to be dropped by the installation itself.
    EXPECT_FALSE(fs::exists(install_ / "Tarvine.app/Data/Readme.TXT"));
    EXPECT_EQ(readFile(install_ / "Tarvine.app/Data/readme.txt"), "second");
    // Three entries went in; the two spellings of the readme count as one file beside other.txt.
    EXPECT_EQ(record()->files.size(), 2u);
}

TEST_F(InstallEngineTest, TheGameRunningStopsTheCommitAndKeepsTheOldBuild) {
    ASSERT_TRUE(install(buildOne(), "1.0"));
    const auto before = treeOf(install_);
    updater::InstallHooks hooks;
    bool left = false;
    // enterCommit is asked before anything in the build is touched, and its error reaches the
    // caller word for word. leaveCommit is its counterpart and is called only for a commit that
    // enterCommit let begin.
    hooks.enterCommit = [] { return core::Status(core::fail("close the game before updating")); };
    hooks.leaveCommit = [&] { left = true; };
    auto result = install(buildTwo(), "2.0", hooks);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "close the game before updating");
    EXPECT_EQ(treeOf(install_), before);
    EXPECT_FALSE(left) << "a commit that never began must not be reported as ended";
}

// A crash at any moment of the commit: the next opening of the directory
// completes it, and the directory then holds exactly the new build.
TEST_F(InstallEngineTest, ACrashAtAnyStepOfTheCommitIsCompletedNextTime) {
    crashAtEveryStep(buildOne(), buildTwo(), dir_.path());
}

TEST_F(InstallEngineTest, ACrashBeforeTheJournalLeavesTheOldBuild) {
    ASSERT_TRUE(install(buildOne(), "1.0"));
    const auto before = treeOf(install_);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        updater::InstallHooks hooks;
        // The process dies when the new build is staged but no journal is written yet, so there is
        // no commit to complete. The return type is spelled out because the body never returns a
        // value.
        hooks.enterCommit = []() -> core::Status { ::_exit(42); };
        (void)install(buildTwo(), "2.0", hooks);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Status 1 would mean that the installation returned without the hook ending the process.
    ASSERT_EQ(WEXITSTATUS(status), 42);
    EXPECT_EQ(treeOf(install_), before);
    auto root = updater::InstallRoot::open(install_.string(), false);
    ASSERT_TRUE(root);
    // With no journal the roll-forward has nothing to do, and that counts as success.
    ASSERT_TRUE(updater::rollForward(*root, {}));
    EXPECT_EQ(treeOf(install_), before);
    EXPECT_EQ(record()->version, "1.0");
}

// ---- the commit's own faults ------------------------------------------------

// A framework's Versions/Current is a folder in one build and a link in the
// next; a folder of levels becomes one file. Each folder holds only files of
// the old build, so it makes way.
ZipBuilder foldersOne() {
    ZipBuilder zip;
    zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\n", 0100755);
    zip.unixFile("Tarvine.app/Contents/Frameworks/Foo.framework/Versions/A/Foo", "code a", 0100755);
    // Current is a real folder here and has a folder of its own inside, so making way for the link
    // means clearing more than one level.
    zip.unixFile("Tarvine.app/Contents/Frameworks/Foo.framework/Versions/Current/Foo", "code current", 0100755);
    zip.unixFile("Tarvine.app/Contents/Frameworks/Foo.framework/Versions/Current/Resources/Info.plist", "info", 0100644);
    zip.unixFile("Tarvine.app/Contents/Resources/levels/one.lvl", "level one", 0100644);
    zip.unixFile("Tarvine.app/Contents/Resources/levels/two.lvl", "level two", 0100644);
    return zip;
}

// The executable and A/Foo are the same as before; Current and levels change their kind while
// keeping their names.
ZipBuilder foldersTwo() {
    ZipBuilder zip;
    zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\n", 0100755);
    zip.unixFile("Tarvine.app/Contents/Frameworks/Foo.framework/Versions/A/Foo", "code a", 0100755);
    zip.symlink("Tarvine.app/Contents/Frameworks/Foo.framework/Versions/Current", "A");
    zip.unixFile("Tarvine.app/Contents/Resources/levels", "all levels in one", 0100644);
    return zip;
}

TEST_F(InstallEngineTest, AFolderOfTheOldBuildMakesWayForAFileOrALink) {
    ASSERT_TRUE(install(foldersOne(), "1.0"));
    auto updated = install(foldersTwo(), "2.0");
    ASSERT_TRUE(updated) << updated.error().message();

    const fs::path versions = install_ / "Tarvine.app/Contents/Frameworks/Foo.framework/Versions";
    ASSERT_TRUE(fs::is_symlink(versions / "Current"));
    EXPECT_EQ(fs::read_symlink(versions / "Current"), "A");
    // Reading "code a" and not "code current" shows that the path now goes through the link to A.
    EXPECT_EQ(readFile(versions / "Current/Foo"), "code a");
    EXPECT_EQ(readFile(install_ / "Tarvine.app/Contents/Resources/levels"), "all levels in one");
    EXPECT_EQ(record()->version, "2.0");
    EXPECT_FALSE(journalLeft());
}

TEST_F(InstallEngineTest, AFolderHoldingThePlayersFilesStaysInTheWay) {
    ASSERT_TRUE(install(foldersOne(), "1.0"));
    // The record does not list this file, so levels cannot be emptied without losing something of
    // the player's.
    writeFile(install_ / "Tarvine.app/Contents/Resources/levels/mine.lvl", "a level of the player's");
    const auto before = treeOf(install_);

    auto updated = install(foldersTwo(), "2.0");
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message(), "cannot install \"Tarvine.app/Contents/Resources/levels\": a directory is in the way");
    // The Current folder could have made way, but it is untouched as well: one folder that cannot
    // be replaced refuses the whole update before its first change.
    EXPECT_EQ(treeOf(install_), before);
    EXPECT_EQ(record()->version, "1.0");
    EXPECT_FALSE(journalLeft());
}

TEST_F(InstallEngineTest, ACrashAtAnyStepOfACommitThatTurnsFoldersIntoFilesIsCompletedNextTime) {
    // Here a cut can also fall between clearing a folder and putting the file or link in its
    // place, a state that neither build describes.
    crashAtEveryStep(foldersOne(), foldersTwo(), dir_.path());
}

// On a volume that ignores letter case (a Mac's, by default) the old name of
// a file renamed only in case is the new file once that is in place: a
// commit completed after a crash must not remove it again.
TEST_F(InstallEngineTest, OnAVolumeThatIgnoresLetterCaseACrashedCommitKeepsFilesRenamedInCase) {
    std::string why;
    auto volume = ScratchMount::caseInsensitive(dir_ / "ci", dir_ / "ci-backing", why);
    // Such a volume cannot be set up on every machine. The test is then skipped with the reason
    // instead of failing.
    if (!volume) GTEST_SKIP() << why;

    ZipBuilder one;
    one.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\n", 0100755);
    // Two ways to change only the case: the file's own name here, and the name of the folder above
    // the file in the next line. In both, removing the old path after the new file is in place
    // would delete the new file on this volume.
    one.unixFile("Tarvine.app/Readme.txt", "old readme", 0100644);
    one.unixFile("Tarvine.app/Data/notes.txt", "old notes", 0100644);
    ZipBuilder two;
    two.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\n", 0100755);
    two.unixFile("Tarvine.app/README.txt", "new readme", 0100644);
    two.unixFile("Tarvine.app/data/notes.txt", "new notes", 0100644);
    crashAtEveryStep(one, two, volume->path());

    EXPECT_EQ(readFile(install_ / "Tarvine.app/README.txt"), "new readme");
    EXPECT_EQ(readFile(install_ / "Tarvine.app/data/notes.txt"), "new notes");
    // Reading README.txt would succeed here even if the file were still called Readme.txt. Only
    // the listing shows which spelling is stored.
    EXPECT_EQ(treeOf(install_).count("Tarvine.app/README.txt"), 1u) << "the new name is the one listed";
}

// A file whose mode alone changes keeps its bytes, unless it is no longer
// there to keep them: then it is fetched, and the commit never stops at it.
struct ModeChangeCase {
    const char* label;
    // Runs between the two installations, when the record still lists the tool as installed.
    // Either function may be null.
    std::function<void(const fs::path& tool, const fs::path& playersFile)> beforeUpdate;
    std::function<void(const fs::path& tool)> duringCommit;  // once the journal is written
};

void PrintTo(const ModeChangeCase& c, std::ostream* os) { *os << c.label; }

class ModeOnlyChangeTest : public InstallEngineTest, public ::testing::WithParamInterface<ModeChangeCase> {};

TEST_P(ModeOnlyChangeTest, OfAFileThatIsGoneNeverStopsTheUpdate) {
    ZipBuilder one;
    one.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\n", 0100755);
    one.unixFile("Tarvine.app/Contents/MacOS/tool", "tool bytes", 0100644);
    ZipBuilder two;
    two.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\n", 0100755);
    two.unixFile("Tarvine.app/Contents/MacOS/tool", "tool bytes", 0100755);
    // Installed from an index because that path fetches only what differs from the record: a tool
    // with the same bytes and a new mode is then planned as a change of mode, with nothing staged
    // for it.
    ASSERT_TRUE(installFromIndex(one, "1"));
    const fs::path tool = install_ / "Tarvine.app/Contents/MacOS/tool";
    writeFile(dir_ / "players-file", "the player's");
    if (GetParam().beforeUpdate) GetParam().beforeUpdate(tool, dir_ / "players-file");

    updater::InstallHooks hooks;
    hooks.afterCommitStep = [&](std::size_t done) {
        // Step 0 is reported once the journal exists and before the build's files are changed, so
        // the tool vanishes after the plan has settled that its bytes are already there.
        if (done == 0 && GetParam().duringCommit) GetParam().duringCommit(tool);
    };
    auto updated = installFromIndex(two, "2", hooks);
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_FALSE(journalLeft());
    // Must succeed with nothing left to complete: a journal still waiting for the missing tool
    // would fail here and at each later start.
    ASSERT_TRUE(rollForward());
    EXPECT_EQ(record()->version, "2");

    // Gone during the commit: the next installation of the build brings it back.
    if (!fs::exists(tool)) {
        // The version is the same as the one recorded, so this installation has to notice that the
        // tool is missing and fetch it, not stop at an equal version.
        ASSERT_TRUE(installFromIndex(two, "2"));
    }
    EXPECT_FALSE(fs::is_symlink(tool));
    EXPECT_EQ(readFile(tool), "tool bytes");
    EXPECT_EQ(modeOf(tool), 0755u);
    EXPECT_EQ(readFile(dir_ / "players-file"), "the player's") << "nothing was written through the link";
}

// The first two cases change the tool before the plan is made, so the plan can still fetch it. In
// the third it disappears after planning, and the update succeeds without it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModeOnlyChangeTest,
    ::testing::Values(ModeChangeCase{"DeletedByThePlayer", [](const fs::path& tool, const fs::path&) { fs::remove(tool); },
                                     nullptr},
                      ModeChangeCase{"ALinkInItsPlace",
                                     [](const fs::path& tool, const fs::path& playersFile) {
                                         fs::remove(tool);
                                         fs::create_symlink(playersFile, tool);
                                     },
                                     nullptr},
                      ModeChangeCase{"DeletedWhileTheCommitRuns", nullptr, [](const fs::path& tool) { fs::remove(tool); }}),
    [](const auto& info) { return std::string(info.param.label); });

// A staged file that is gone when the commit comes to it was not moved by
// anyone: the commit fails and names it, and never reports a build whole
// that lacks it.
TEST_F(InstallEngineTest, AStagedFileGoneBeforeTheCommitFailsItAndNamesIt) {
    ASSERT_TRUE(install(buildOne(), "1.0"));
    const auto before = treeOf(install_);
    updater::InstallHooks hooks;
    // enterCommit is called when staging is complete and no journal exists yet, so the loss can
    // still be found before the old build is touched.
    hooks.enterCommit = [this]() -> core::Status {
        removeStagedFiles();
        return {};
    };
    auto result = install(buildTwo(), "2.0", hooks);
    ASSERT_FALSE(result) << "a commit without its staged files reported success";
    EXPECT_EQ(result.error().message(), "commit failed: staged file of \"Tarvine.app/Contents/MacOS/Tarvine\" is missing");
    EXPECT_EQ(treeOf(install_), before);
    EXPECT_EQ(record()->version, "1.0");
    EXPECT_FALSE(journalLeft());
}

TEST_F(InstallEngineTest, AStagedFileGoneBeforeAnInterruptedCommitIsCompletedFailsItOnceAndIsFetchedAgain) {
    ASSERT_TRUE(install(buildOne(), "1.0"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        updater::InstallHooks hooks;
        hooks.afterCommitStep = [](std::size_t done) {
            // Dies right after the journal is written, with none of the new files moved into
            // place. The journal now promises files that the next line of the parent's work takes
            // away.
            if (done == 0) ::_exit(42);
        };
        (void)install(buildTwo(), "2.0", hooks);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 42);
    ASSERT_TRUE(journalLeft());
    removeStagedFiles();

    // shared.dat is in place all the same: the old build's file has the new one's bytes.
    committedVersion_.clear();
    auto completed = rollForward();
    ASSERT_FALSE(completed) << "an interrupted commit whose staged files are gone was reported complete";
    // Three files cannot be completed: Tarvine is named, and helper and new.dat are the "2 more".
    EXPECT_EQ(completed.error().message(),
              "failed to complete the interrupted installation: staged file of \"Tarvine.app/Contents/MacOS/Tarvine\" "
              "is missing (and 2 more)");
    // onCommitted stays silent, since the directory does not hold the whole build.
    EXPECT_EQ(committedVersion_, "");
    EXPECT_FALSE(journalLeft()) << "the journal would fail every later installation the same way";
    // The steps that need no staged file are still carried out, so a missing file does not stop
    // the rest of the commit.
    EXPECT_FALSE(fs::exists(install_ / "Tarvine.app/Contents/Resources/old.dat"));

    // The record leaves out what never arrived, so installing the build again brings it.
    ASSERT_TRUE(install(buildTwo(), "2.0"));
    EXPECT_EQ(readFile(install_ / "Tarvine.app/Contents/MacOS/Tarvine"), "#!/bin/sh\necho two\n");
    EXPECT_EQ(readFile(install_ / "Tarvine.app/Contents/Resources/new.dat"), "only in two");
    // All four files are listed again, including the three that the failed completion had left
    // out.
    EXPECT_EQ(record()->files.size(), 4u);
}

// A link the player puts on the way while the commit runs: nothing is
// written through it, the files behind it are left out of the record, and
// the commit is done with rather than failing every later start.
TEST_F(InstallEngineTest, ALinkPutOnTheWayDuringTheCommitLeavesThoseFilesOutAndNothingPending) {
    ASSERT_TRUE(install(buildOne(), "1.0"));
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    const fs::path resources = install_ / "Tarvine.app/Contents/Resources";
    updater::InstallHooks hooks;
    hooks.afterCommitStep = [&](std::size_t done) {
        // The hook is called after every step, and the swap must happen once: at step 0, when the
        // checks made before the commit have passed and the files are still to be moved.
        if (done != 0) return;
        fs::rename(resources, dir_ / "moved-resources");
        fs::create_directory_symlink(outside, resources);
    };
    auto result = install(buildTwo(), "2.0", hooks);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(),
                HasSubstr("commit failed: refusing to pass the symbolic link " + resources.string()));
    EXPECT_TRUE(fs::is_empty(outside)) << "the commit wrote through a link it did not make";
    EXPECT_FALSE(journalLeft());
    ASSERT_TRUE(rollForward());
    // This file lies outside Resources, and it arrived although the commit reported a failure: the
    // files behind the link are given up, the others are put in place.
    EXPECT_EQ(readFile(install_ / "Tarvine.app/Contents/MacOS/Tarvine"), "#!/bin/sh\necho two\n");

    // Removes the link itself, not the folder it points at. Resources is now missing altogether,
    // and the next installation has to make it anew.
    fs::remove(resources);
    ASSERT_TRUE(install(buildTwo(), "2.0"));
    EXPECT_EQ(readFile(resources / "new.dat"), "only in two");
    EXPECT_EQ(readFile(resources / "helper"), "helper two");
}

// A volume with no room left for the folders the new build adds: the commit
// finds out before its journal exists, so the old build stays whole and
// nothing waits to be completed.
TEST_F(InstallEngineTest, NoRoomForTheNewFoldersKeepsTheOldBuildWhole) {
    std::string why;
    // The limit that matters is nr_inodes: on tmpfs each file and folder uses one, so the volume
    // can be filled with empty files long before its 8 MB are used.
    auto volume = ScratchMount::tmpfs(dir_ / "small", "size=8m,nr_inodes=128", why);
    if (!volume) GTEST_SKIP() << why;
    install_ = volume->path() / "install";
    ASSERT_TRUE(install(buildOne(), "1.0"));
    const auto before = treeOf(install_);

    // New files first: one beside the old ones, then two in folders that do not exist yet.
    ZipBuilder two;
    two.unixFile("Tarvine.app/Contents/Resources/extra.dat", "extra", 0100644);
    two.unixFile("Tarvine.app/Contents/Resources/New/Deep/a.dat", "a", 0100644);
    two.unixFile("Tarvine.app/Contents/Resources/New/Deep/b.dat", "b", 0100644);
    const ZipBuilder one = buildOne();
    for (const auto& e : one.entries()) two.add(e);
    // Counts the entries that get a staged file: the three new ones and the four of build one make
    // 7. The entry "Tarvine.app/" ends in a slash and is left out.
    std::size_t files = 0;
    for (const auto& e : two.entries())
        if (!e.name.ends_with("/")) ++files;

    // Room for the staged files, the staging folder and the journal; none for the folders.
    const fs::path filler = volume->path() / "filler";
    fs::create_directories(filler);
    std::vector<fs::path> made;
    for (;;) {
        const fs::path next = filler / std::to_string(made.size());
        // O_EXCL makes sure that each round creates a new file and so uses up another inode. The
        // loop ends when the volume refuses one more.
        const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) break;
        ::close(fd);
        made.push_back(next);
    }
    // Also keeps the index below from running under zero.
    ASSERT_GT(made.size(), files + 2);
    // Frees 7 + 2 = 9 inodes: one for each staged file, one for the staging folder and one for the
    // journal. The folders New and New/Deep would need two more, so making them is what fails.
    for (std::size_t i = 0; i < files + 2; ++i) fs::remove(made[made.size() - 1 - i]);

    auto result = install(two, "2.0");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), HasSubstr("not enough disk space"));
    EXPECT_EQ(treeOf(install_), before);
    EXPECT_FALSE(journalLeft()) << "PLAY would wait for a commit that cannot be completed";
    EXPECT_EQ(record()->version, "1.0");
    EXPECT_FALSE(stagingLeft());

    // With the filler gone the same update has to succeed, which shows that the failed attempt
    // left nothing behind that blocks it.
    fs::remove_all(filler);
    auto retried = install(two, "2.0");
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_EQ(readFile(install_ / "Tarvine.app/Contents/Resources/New/Deep/b.dat"), "b");
}

}  // namespace
