// Installations as transactions: whatever happens (a damaged entry, a
// cancellation, a planted link, a crash in the middle of the commit), the
// install directory holds exactly one build, and only files an installation
// put there are ever removed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/fake_dist_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "updater/beneath.hpp"
#include "updater/commit.hpp"
#include "updater/install_layout.hpp"
#include "updater/install_record.hpp"
#include "updater/install_transaction.hpp"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;
using testing_support::ZipBuilder;
using testing_support::ZipMethod;
using ::testing::HasSubstr;

namespace {

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
    return st.st_mode & 07777;
}

// Everything visible in an install directory: path -> kind, mode and bytes
// (a link's target). The launcher's own folders are left out.
std::map<std::string, std::string> treeOf(const fs::path& dir) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), dir).string();
        if (rel.starts_with(".tarvine") || rel.starts_with(".download")) {
            if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink()) {
            tree[rel] = "link " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            tree[rel] = "dir";
        } else {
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

ZipBuilder buildTwo() {
    ZipBuilder zip;
    zip.directory("Tarvine.app/");
    zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\necho two\n", 0100755);
    zip.unixFile("Tarvine.app/Contents/Resources/helper", "helper two", 0100755);
    zip.unixFile("Tarvine.app/Contents/Resources/shared.dat", "unchanged bytes", 0100644);
    zip.unixFile("Tarvine.app/Contents/Resources/new.dat", "only in two", 0100644);
    return zip;
}

class InstallEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        oldUmask_ = ::umask(022);
        install_ = dir_ / "install";
        fs::create_directories(install_);
    }
    void TearDown() override { ::umask(oldUmask_); }

    core::Status install(const ZipBuilder& zip, const std::string& version, updater::InstallHooks hooks = {},
                         std::stop_token stop = {}) {
        const fs::path archive = dir_ / (version + ".zip");
        zip.write(archive);
        auto root = updater::InstallRoot::open(install_.string(), true);
        if (!root) return core::fail(root.error());
        if (!hooks.onCommitted)
            hooks.onCommitted = [this](const updater::InstallRecord& r) { committedVersion_ = r.version; };
        if (auto done = updater::rollForward(*root, hooks); !done) return done;
        return updater::installArchive(stop, *root, archive.string(), version, 0, hooks, nullptr, 0u);
    }

    std::optional<updater::InstallRecord> record() {
        auto root = updater::InstallRoot::open(install_.string(), false);
        if (!root) return std::nullopt;
        return updater::readInstallRecord(*root);
    }

    bool stagingLeft() const { return fs::exists(install_ / ".tarvine" / "staging"); }

    TempDir dir_;
    fs::path install_;
    std::string committedVersion_;
    mode_t oldUmask_ = 0;
};

TEST_F(InstallEngineTest, UpdateReplacesTheBuildAndKeepsWhatThePlayerAdded) {
    ASSERT_TRUE(install(buildOne(), "1.0"));
    writeFile(install_ / "saves" / "slot1.sav", "player progress");
    writeFile(install_ / "Tarvine.app" / "Contents" / "Resources" / "mod.txt", "a mod");

    auto updated = install(buildTwo(), "2.0");
    ASSERT_TRUE(updated) << updated.error().message();

    const fs::path app = install_ / "Tarvine.app" / "Contents";
    EXPECT_FALSE(fs::exists(app / "MacOS" / "Launch")) << "the old build's executable would still be started";
    EXPECT_EQ(readFile(app / "MacOS" / "Tarvine"), "#!/bin/sh\necho two\n");
    EXPECT_EQ(modeOf(app / "Resources" / "helper"), 0755u) << "the build decides the mode, not the file it replaces";
    EXPECT_FALSE(fs::exists(app / "Resources" / "old.dat"));
    EXPECT_EQ(readFile(app / "Resources" / "new.dat"), "only in two");
    EXPECT_EQ(readFile(install_ / "saves" / "slot1.sav"), "player progress");
    EXPECT_EQ(readFile(app / "Resources" / "mod.txt"), "a mod");

    EXPECT_EQ(committedVersion_, "2.0");
    auto rec = record();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->version, "2.0");
    ASSERT_EQ(rec->files.size(), 4u);
    EXPECT_EQ(rec->files[0].path, "Tarvine.app/Contents/MacOS/Tarvine");
    EXPECT_EQ(rec->files[0].sha256, testing_support::sha256Hex("#!/bin/sh\necho two\n"));
    EXPECT_FALSE(stagingLeft());
    EXPECT_FALSE(fs::exists(install_ / ".tarvine" / "journal.json"));
}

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
    std::function<void(ZipBuilder&)> damage;
    bool cancel = false;
    const char* expected;
};

class InstallFailureTest : public InstallEngineTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InstallFailureTest, LeavesThePreviousBuildWhole) {
    ASSERT_TRUE(install(buildOne(), "1.0"));
    const auto before = treeOf(install_);

    ZipBuilder two = buildTwo();
    two.generated("Tarvine.app/Contents/Resources/big.pak",
                  {3 << 20, [](std::uint64_t o, char* out, std::size_t n) {
                       for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((o + i) * 31 % 251);
                   }});
    two.unixFile("Tarvine.app/Contents/Resources/z-last.dat", "last", 0100644);
    if (GetParam().damage) GetParam().damage(two);
    std::stop_source stop;
    if (GetParam().cancel) stop.request_stop();

    auto result = install(two, "2.0", {}, stop.get_token());
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), HasSubstr(GetParam().expected));
    EXPECT_EQ(treeOf(install_), before);
    EXPECT_EQ(record()->version, "1.0");
    EXPECT_FALSE(stagingLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallFailureTest,
    ::testing::Values(
        FailureCase{"DamagedEntry",
                    [](ZipBuilder& z) {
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
    fs::remove_all(resources);
    fs::create_directory_symlink(outside, resources);

    auto result = install(buildTwo(), "2.0");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), HasSubstr("refusing to pass the symbolic link " + resources.string()));
    EXPECT_TRUE(fs::is_empty(outside)) << "an installation wrote through a link it did not make";
    EXPECT_EQ(record()->version, "1.0");
}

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
    EXPECT_FALSE(fs::exists(install_ / "Tarvine.app/Data/Readme.TXT"));
    EXPECT_EQ(readFile(install_ / "Tarvine.app/Data/readme.txt"), "second");
    EXPECT_EQ(record()->files.size(), 2u);
}

TEST_F(InstallEngineTest, TheGameRunningStopsTheCommitAndKeepsTheOldBuild) {
    ASSERT_TRUE(install(buildOne(), "1.0"));
    const auto before = treeOf(install_);
    updater::InstallHooks hooks;
    bool left = false;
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
    ASSERT_TRUE(install(buildOne(), "1.0"));
    ZipBuilder two = buildTwo();
    TempDir reference;
    {
        // The tree a commit that is never interrupted gives.
        const fs::path saved = install_;
        install_ = reference.path() / "install";
        ASSERT_TRUE(install(buildOne(), "1.0"));
        ASSERT_TRUE(install(two, "2.0"));
        install_ = saved;
    }
    const auto expected = treeOf(reference.path() / "install");
    const auto original = treeOf(install_);

    for (std::size_t crashAfter = 0;; ++crashAfter) {
        fs::remove_all(install_);
        fs::create_directories(install_);
        ASSERT_TRUE(install(buildOne(), "1.0"));

        bool reachedTheEnd = true;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            updater::InstallHooks hooks;
            hooks.afterCommitStep = [crashAfter](std::size_t done) {
                if (done == crashAfter) ::_exit(42);
            };
            auto r = install(two, "2.0", hooks);
            ::_exit(r ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        reachedTheEnd = WEXITSTATUS(status) == 0;
        if (!reachedTheEnd) {
            ASSERT_EQ(WEXITSTATUS(status), 42);
        }

        if (!reachedTheEnd) {
            EXPECT_TRUE(fs::exists(install_ / ".tarvine" / "journal.json")) << "after step " << crashAfter;
            committedVersion_.clear();
            auto root = updater::InstallRoot::open(install_.string(), false);
            ASSERT_TRUE(root);
            updater::InstallHooks hooks;
            hooks.onCommitted = [this](const updater::InstallRecord& r) { committedVersion_ = r.version; };
            ASSERT_TRUE(updater::rollForward(*root, hooks));
            EXPECT_EQ(committedVersion_, "2.0");
        }
        EXPECT_EQ(treeOf(install_), expected) << "after step " << crashAfter;
        EXPECT_EQ(record()->version, "2.0");
        EXPECT_FALSE(stagingLeft());
        if (reachedTheEnd) break;
        ASSERT_LT(crashAfter, 50u);
    }
    EXPECT_NE(original, expected);
}

TEST_F(InstallEngineTest, ACrashBeforeTheJournalLeavesTheOldBuild) {
    ASSERT_TRUE(install(buildOne(), "1.0"));
    const auto before = treeOf(install_);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        updater::InstallHooks hooks;
        hooks.enterCommit = []() -> core::Status { ::_exit(42); };
        (void)install(buildTwo(), "2.0", hooks);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 42);
    EXPECT_EQ(treeOf(install_), before);
    auto root = updater::InstallRoot::open(install_.string(), false);
    ASSERT_TRUE(root);
    ASSERT_TRUE(updater::rollForward(*root, {}));
    EXPECT_EQ(treeOf(install_), before);
    EXPECT_EQ(record()->version, "1.0");
}

}  // namespace
