/*
 * These tests check where the launcher gets a build's version text: from a linked text file or
 * from inside a zip archive. The fixture writes settings to disk first, and start() then gives the
 * app that the tests call. File dialogs are faked through ctx_, which takes the answers in advance
 * and records each request for later inspection. Files and archives are created under home_, so a
 * test can rewrite or delete them between calls. An unusable file or archive is expected to give
 * an empty string, while a failing dialog is expected to give an error.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publishing_env.hpp"
#include "support/zip_builder.hpp"

namespace {

using publishing_test::PublishingEnv;
using publishing_test::readFile;
namespace fs = std::filesystem;
using publishing_test::writeFile;
using testing_support::ZipBuilder;
using testing_support::ZipMethod;

class VersionSourcesTest : public PublishingEnv {
protected:
    void SetUp() override {
        PublishingEnv::SetUp();
        // The settings must be on disk before a test calls start(). The address is on the loopback
        // interface, so it names no outside host.
        writeSettings({{"dist_server_url", "http://127.0.0.1:1"}});
    }
};

TEST_F(VersionSourcesTest, DialogsAreShownWithTheirOptionsAndAnswersPassThrough) {
    auto& app = start();
    // Answers are queued before the calls and used up in order: a chosen path, an empty string for
    // a cancelled dialog, then a failure.
    ctx_->answerNextDialog(std::string("/builds/Tarvine.zip"));
    ctx_->answerNextDialog(std::string());
    ctx_->answerNextDialog(core::fail("dialog unavailable"));

    EXPECT_EQ(app.SelectFile(), std::string("/builds/Tarvine.zip"));
    EXPECT_EQ(app.SelectFile(), std::string());
    auto failed = app.SelectFile();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "dialog unavailable");
    EXPECT_EQ(app.GetVersionFilePath(), "") << "choosing an archive stores nothing";

    ctx_->answerNextDialog(std::string());
    EXPECT_EQ(app.SelectVersionFile(), std::string());

    // Three SelectFile calls and one SelectVersionFile call make four requests. The failed dialog
    // is recorded too, which is why the version dialog is at index 3.
    ASSERT_EQ(ctx_->fileDialogs.size(), 4u);
    const auto& archive = ctx_->fileDialogs[0];
    EXPECT_EQ(archive.title, "Select Build File");
    // ASSERT stops the test here on a wrong count, because filters[0] below would otherwise read
    // past the end.
    ASSERT_EQ(archive.filters.size(), 1u);
    EXPECT_EQ(archive.filters[0].displayName, "ZIP Files");
    EXPECT_EQ(archive.filters[0].pattern, "*.zip");
    EXPECT_FALSE(archive.showHiddenFiles);

    const auto& version = ctx_->fileDialogs[3];
    EXPECT_EQ(version.title, "Select Version.txt from Unity project");
    ASSERT_EQ(version.filters.size(), 1u);
    EXPECT_EQ(version.filters[0].displayName, "Text Files");
    EXPECT_EQ(version.filters[0].pattern, "*.txt");
    EXPECT_FALSE(version.showHiddenFiles);
}

TEST_F(VersionSourcesTest, LinkedVersionFileIsRememberedAndSurvivesCancelAndFailure) {
    auto& app = start();
    const std::string linked = (home_ / "Project" / "Version.txt").string();
    writeFile(linked, "7.1\n");

    ctx_->answerNextDialog(linked);
    EXPECT_EQ(app.SelectVersionFile(), linked);
    EXPECT_EQ(app.GetVersionFilePath(), linked);
    // The settings file is read back while the app is still in use, so the path cannot be waiting
    // for a save at shutdown.
    EXPECT_NE(readFile(settingsPath()).find("\"version_file_path\""), std::string::npos) << "saved at once";
    EXPECT_EQ(app.ReadBuildVersion(), "7.1");

    // Neither a cancelled dialog nor a failed one may overwrite the stored path. Cancelling
    // returns an empty string as a value; failing returns an error.
    ctx_->answerNextDialog(std::string());
    EXPECT_EQ(app.SelectVersionFile(), std::string());
    ctx_->answerNextDialog(core::fail("no dialog"));
    EXPECT_FALSE(app.SelectVersionFile().has_value());
    EXPECT_EQ(app.GetVersionFilePath(), linked);

    // Read anew on every call.
    writeFile(linked, "7.2");
    EXPECT_EQ(app.ReadBuildVersion(), "7.2");

    // A deleted file gives nothing; the link stays.
    fs::remove(linked);
    EXPECT_EQ(app.ReadBuildVersion(), "");
    EXPECT_EQ(app.GetVersionFilePath(), linked);

    EXPECT_EQ(start().GetVersionFilePath(), linked) << "remembered across runs";
}

TEST_F(VersionSourcesTest, VersionTextIsTrimmedOfUnicodeWhiteSpace) {
    struct Case {
        std::string content;
        std::string version;
    };
    // In the no-break space case the literal is split after \xA0 because a hex escape takes in
    // every hex digit that follows it, and the 2 of "2.0" is one.
    const std::vector<Case> cases = {
        {"1.2.3\n", "1.2.3"},
        {"1.2.3\r\n", "1.2.3"},
        {" \t\r\n\v\f", ""},
        {"", ""},
        {"  1.0  beta \n", "1.0  beta"},
        {"\xC2\xA0" "2.0\xE3\x80\x80", "2.0"},                    // no-break space, ideographic space
        {"\xE2\x80\x83v3\xE2\x80\xA8\xE2\x80\xA9\xC2\x85", "v3"},  // em space, line/paragraph separators, NEL
        {"\xE2\x80\x8Bv4", "\xE2\x80\x8Bv4"},                     // zero-width space is not white space
        {"\xEF\xBB\xBFv5", "\xEF\xBB\xBFv5"},                     // nor is a byte-order mark
        {"\xFF v6 \xFE", "\xFF v6 \xFE"},                         // bytes that are not UTF-8 stop the trim
        {" v7\xE2\x80", "v7\xE2\x80"},                            // a cut sequence at the end is not white space
    };
    const std::string path = (home_ / "Version.txt").string();
    // The link goes straight into the settings before start(), so these cases need no dialog.
    writeSettings({{"dist_server_url", "http://127.0.0.1:1"}, {"version_file_path", path}});
    auto& app = start();
    for (const auto& c : cases) {
        // One app serves every case. This works because the file is read again on each call.
        writeFile(path, c.content);
        EXPECT_EQ(app.ReadBuildVersion(), c.version) << "content: " << c.content;
    }
}

TEST_F(VersionSourcesTest, VersionFileReadsAreBounded) {
    const std::string path = (home_ / "Version.txt").string();
    writeSettings({{"dist_server_url", "http://127.0.0.1:1"}, {"version_file_path", path}});
    auto& app = start();

    // The bound is inclusive: 1 << 20 is 1048576 bytes and comes back whole. One byte more gives
    // an empty string, not a shortened version.
    writeFile(path, std::string(1 << 20, '7'));
    EXPECT_EQ(app.ReadBuildVersion(), std::string(1 << 20, '7'));
    writeFile(path, std::string((1 << 20) + 1, '7'));
    EXPECT_EQ(app.ReadBuildVersion(), "");
    // Not a file at all.
    fs::remove(path);
    // The file has to be removed first, since a directory cannot be created at a path that a file
    // still holds.
    fs::create_directories(path);
    EXPECT_EQ(app.ReadBuildVersion(), "");
}

TEST_F(VersionSourcesTest, NoLinkedFileGivesNothing) { EXPECT_EQ(start().ReadBuildVersion(), ""); }

TEST_F(VersionSourcesTest, VersionInsideAnArchive) {
    // build fills an empty ZipBuilder, version is the text expected from the finished archive, and
    // what labels the case in a failure message.
    struct Case {
        std::string what;
        std::function<void(ZipBuilder&)> build;
        std::string version;
    };
    // The first non-directory entry in archive order whose last path component is exactly
    // "Version.txt" decides. If it cannot be read, the result is empty and later candidates are
    // not tried. The last case declares 5 bytes but unpacks to 3145728, so a check of the declared
    // size alone would let it through.
    const std::vector<Case> cases = {
        {"root first",
         [](ZipBuilder& z) {
             z.file("Version.txt", "1.0\n");
             z.file("Build/Version.txt", "2.0");
         },
         "1.0"},
        {"nested first",
         [](ZipBuilder& z) {
             z.file("Build/Version.txt", " 2.0 ");
             z.file("Version.txt", "1.0");
         },
         "2.0"},
        {"stored entry", [](ZipBuilder& z) { z.file("a/b/Version.txt", "5.0\r\n", ZipMethod::Store); }, "5.0"},
        {"names compare with letter case", [](ZipBuilder& z) { z.file("version.txt", "1"); }, ""},
        {"backslash is no separator", [](ZipBuilder& z) { z.file("Build\\Version.txt", "1"); }, ""},
        {"no candidate", [](ZipBuilder& z) { z.file("readme.txt", "Version.txt"); }, ""},
        {"directory entry skipped",
         [](ZipBuilder& z) {
             z.directory("Version.txt/");
             z.file("Version.txt", "3.0");
         },
         "3.0"},
        {"directory by Unix mode skipped",
         [](ZipBuilder& z) {
             // The name has no trailing slash, so the type bits in the Unix mode are the one sign
             // that this is a directory.
             z.unixFile("Version.txt", "", S_IFDIR | 0755);
             z.file("Game/Version.txt", "4.0");
         },
         "4.0"},
        {"directory by MS-DOS attribute skipped",
         [](ZipBuilder& z) {
             z.fatFile("Version.txt", "", testing_support::kFatDirectory);
             z.file("Game/Version.txt", "4.1");
         },
         "4.1"},
        {"first candidate in a refused method decides",
         [](ZipBuilder& z) {
             // The second file is readable and holds "2", so an empty result proves that the
             // search stopped at the first candidate.
             z.file("Version.txt", "1", ZipMethod::Bzip2);
             z.file("Game/Version.txt", "2");
         },
         ""},
        {"first candidate in an unknown method decides",
         [](ZipBuilder& z) {
             z.file("Version.txt", "1", ZipMethod::Store).patchedMethod = 99;
             z.file("Game/Version.txt", "2");
         },
         ""},
        {"checksum mismatch", [](ZipBuilder& z) { z.file("Version.txt", "6.0").corruptCrc = true; }, ""},
        {"checksum mismatch, stored",
         [](ZipBuilder& z) { z.file("Version.txt", "6.1", ZipMethod::Store).corruptCrc = true; },
         ""},
        {"entry at the bound", [](ZipBuilder& z) { z.file("Version.txt", std::string(1 << 20, '8')); },
         std::string(1 << 20, '8')},
        {"entry past the bound", [](ZipBuilder& z) { z.file("Version.txt", std::string((1 << 20) + 1, '8')); }, ""},
        {"entry that lies about its size",
         [](ZipBuilder& z) { z.file("Version.txt", std::string(3 << 20, '9')).patchedSize = 5; },
         ""},
    };
    auto& app = start();
    const fs::path archive = home_ / "Build.zip";
    for (const auto& c : cases) {
        // A new builder for each case keeps entries of earlier cases out of the archive, which is
        // written to the same path each time.
        ZipBuilder zip;
        c.build(zip);
        zip.write(archive);
        const std::string got = app.DetectVersionFromZip(archive.string());
        // Comparing inside EXPECT_TRUE keeps a mismatch in the 1 MiB case from printing both
        // strings in full. The message shows at most 40 characters.
        EXPECT_TRUE(got == c.version) << c.what << ": got \"" << got.substr(0, 40) << "\"";
    }
}

TEST_F(VersionSourcesTest, ArchivesThatAreNotArchivesGiveNothing) {
    auto& app = start();
    // The text contains the file name and a version, so a search through raw bytes would find
    // something. Without zip structure the result must still be empty.
    writeFile(home_ / "notes.zip", "Version.txt 1.0");
    EXPECT_EQ(app.DetectVersionFromZip((home_ / "notes.zip").string()), "");
    EXPECT_EQ(app.DetectVersionFromZip((home_ / "missing.zip").string()), "");
    EXPECT_EQ(app.DetectVersionFromZip(home_.string()), "");
}

}  // namespace
