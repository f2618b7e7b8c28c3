/*
 * Runs zip extraction into an install directory and checks what ends up on disk, which progress
 * records arrive and what error text comes back. A test describes an archive with ZipBuilder; the
 * fixture's extract() writes it beside the install directory and hands over to run(), which starts
 * the extraction and collects the records. Derived fixtures repeat this over tables of entry
 * orders, file modes and damaged entries, while EntryTargetTest checks name resolution as plain
 * strings. Tests that loop over thread counts write the archive once and must call reset() before
 * each run, because the installed files and the records otherwise carry over.
 */
#include "updater/extract.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "updater/entry_target.hpp"

namespace fs = std::filesystem;
using testing_support::GeneratedContent;
using testing_support::ZipBuilder;
using testing_support::ZipEntry;
using testing_support::ZipMethod;

namespace {

// A file that cannot be opened reads as an empty string, because the iterator starts at its end.
// Comparing with non-empty text therefore also shows that the file exists; an empty file needs a
// separate check.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent directories and replaces earlier contents. The stream closes on return,
// so the bytes are on disk before an extraction starts.
void writeAll(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Uses lstat, so a link is judged itself and not its target. The failure value cannot be mistaken
// for a mode, since a real result is at most 07777, which covers setuid, setgid and sticky besides
// the nine permission bits.
unsigned permissionsOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
    return st.st_mode & 07777;
}

// Contents that deflate well but not trivially, reproducible from the offset.
void fillPattern(std::uint64_t offset, char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // The byte depends on the absolute offset alone, so generating an entry in pieces gives
        // the same bytes as the single call from offset 0 that builds the expected contents.
        std::uint64_t x = offset + i;
        // Offset 0 gives 'a', 1 gives 'h', and 4 gives 28 % 26 = 2, so 'c'. The factor 7 shares no
        // divisor with 26, so all letters occur; x / 4096 shifts the cycle by one letter every
        // 4096 bytes.
        out[i] = static_cast<char>('a' + (x * 7 + x / 4096) % 26);
    }
}

// Contents that do not deflate, so that compressed data spans many reads.
void fillNoise(std::uint64_t offset, char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps at 64 bits by definition, so these multiplications give the
        // same bytes on each platform. As in fillPattern, the result depends on the offset alone.
        std::uint64_t x = (offset + i) * 0x9e3779b97f4a7c15ULL;
        x ^= x >> 29;
        x *= 0xbf58476d1ce4e5b9ULL;
        // Takes the top byte because the high bits of a product are influenced by all the lower
        // bits, whereas its low bits follow a short pattern.
        out[i] = static_cast<char>(x >> 56);
    }
}

class ExtractTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The archive lies next to the install directory, not in it, so it never mixes with
        // installed files. A name that climbs one level would land in root_, where a test can look
        // for it.
        install_ = root_ / "install";
        archive_ = root_ / "build.zip";
        fs::create_directories(install_);
        // The expected modes are worked out for this mask: 0777 without 022 is 0755. The mask
        // belongs to the whole process, so the former value is kept for TearDown to restore.
        oldUmask_ = ::umask(022);
    }
    void TearDown() override { ::umask(oldUmask_); }

    // Writes the archive on each call. Tests that need several runs over one archive write it
    // themselves and call run() directly.
    core::Status extract(const ZipBuilder& zip, std::stop_token stop = {}) {
        zip.write(archive_);
        return run(stop);
    }
    // `threads_` unset runs the public entry point with the machine's choice.
    core::Status run(std::stop_token stop = {}) {
        // Appends without a lock, so the callback must not be entered by two threads at once, and
        // records_ shows the order in which the calls were made.
        auto record = [this](const updater::Progress& p) { records_.push_back(p); };
        // Asks whether a value is set, not whether it is nonzero: a thread count of 0 is a choice
        // of its own and must reach extractWithThreads.
        if (!threads_) return updater::Extract(stop, archive_.string(), install_.string(), record);
        return updater::extractWithThreads(stop, archive_.string(), install_.string(), record, *threads_);
    }
    // An empty install directory and no records, for the next run in one test.
    void reset() {
        // Also drops what the extractor keeps under `.tarvine` in the install directory, so the
        // next run sees no trace of an earlier installation. The archive and threads_ stay as they
        // are.
        fs::remove_all(install_);
        fs::create_directories(install_);
        records_.clear();
    }

    testing_support::TempDir root_;
    fs::path install_, archive_;
    std::optional<unsigned> threads_;
    std::vector<updater::Progress> records_;
    mode_t oldUmask_ = 0;
};

// ---- progress ---------------------------------------------------------------

struct ProgressCase {
    const char* label;
    // Index i becomes the entry named "e" plus i, so the vector fixes both the order in the
    // archive and the kind of each entry.
    std::vector<bool> isDirectory;  // one per entry, in archive order
};

// Writer threads must not change what the caller sees: the same records in
// the same order.
class ExtractProgressTest : public ExtractTest,
                            public ::testing::WithParamInterface<std::tuple<ProgressCase, unsigned>> {};

TEST_P(ExtractProgressTest, OneRecordPerFileWithArchivePosition) {
    const auto& c = std::get<0>(GetParam());
    threads_ = std::get<1>(GetParam());
    ZipBuilder zip;
    std::vector<std::int64_t> wantPositions;
    for (std::size_t i = 0; i < c.isDirectory.size(); ++i) {
        std::string name = "e" + std::to_string(i);
        if (c.isDirectory[i]) {
            zip.directory(name + "/");
        } else {
            zip.file(name, "contents of " + name);
            // A directory gets no record but still takes up a position. With files at indexes 0 to
            // 2 and a directory at 3, the wanted positions are 1, 2 and 3 of 4, and the last
            // record says 75 percent.
            wantPositions.push_back(static_cast<std::int64_t>(i) + 1);
        }
    }
    ASSERT_TRUE(extract(zip)) << "extraction failed";

    const auto total = static_cast<std::int64_t>(c.isDirectory.size());
    // Must be an ASSERT, since the loop below indexes wantPositions by record number. For an
    // archive of directories alone both sides are 0 and the loop does not run.
    ASSERT_EQ(records_.size(), wantPositions.size());
    for (std::size_t r = 0; r < records_.size(); ++r) {
        SCOPED_TRACE("record " + std::to_string(r));
        EXPECT_EQ(records_[r].Stage, "extracting");
        // During extraction the two byte fields carry entry counts: this one the 1-based position
        // of the file in the archive, TotalBytes the number of entries, directories included.
        EXPECT_EQ(records_[r].BytesDownloaded, wantPositions[r]);
        EXPECT_EQ(records_[r].TotalBytes, total);
        EXPECT_DOUBLE_EQ(records_[r].Percent, static_cast<double>(wantPositions[r]) / total * 100.0);
        EXPECT_EQ(records_[r].Speed, 0);
    }
    for (std::size_t i = 0; i < c.isDirectory.size(); ++i) {
        fs::path p = install_ / ("e" + std::to_string(i));
        EXPECT_EQ(fs::is_directory(p), c.isDirectory[i]) << p;
        EXPECT_EQ(fs::is_regular_file(p), !c.isDirectory[i]) << p;
    }
}

// Combines five archives with three thread counts into 15 tests, so each archive's records are
// held to the same expectation with 0, 1 and 3 threads.
INSTANTIATE_TEST_SUITE_P(
    Archives, ExtractProgressTest,
    ::testing::Combine(::testing::Values(
        // The first file of ten, after two directories, is 3 of 10: 30 percent.
        ProgressCase{"TwoDirectoriesFirst", {true, true, false, false, false, false, false, false, false, false}},
        // A trailing directory leaves the last record below 100 percent.
        ProgressCase{"DirectoryLast", {false, false, false, true}},
        ProgressCase{"OnlyDirectories", {true, true, true}},
        ProgressCase{"SingleFile", {false}},
        ProgressCase{"Mixed", {false, true, false, false, true, true, false, false, false, false, false, false, false,
                               true, false, false, false, false, false, false, false, false, false, false, false}}),
        ::testing::Values(0u, 1u, 3u)),
    [](const auto& info) {
        // Yields names such as SingleFile_threads0. GoogleTest wants them unique and made of
        // letters, digits and underscores, so the thread count has to be part of the name.
        return std::string(std::get<0>(info.param).label) + "_threads" + std::to_string(std::get<1>(info.param));
    });

// ---- contents ---------------------------------------------------------------

TEST_F(ExtractTest, WritesStoredDeflatedEmptyAndMultiMegabyteEntries) {
    // Comes to 5255225 bytes. The odd number is no multiple of a power-of-two buffer size, so the
    // last piece copied is a partial one.
    const std::uint64_t bigSize = 5 * 1024 * 1024 + 12345;  // spans several copy buffers
    ZipBuilder zip;
    zip.file("stored.txt", "stored bytes\n", ZipMethod::Store);
    zip.file("deflated.txt", std::string(10000, 'z') + "tail", ZipMethod::Deflate);
    zip.file("empty", "", ZipMethod::Deflate);
    zip.file("empty-stored", "", ZipMethod::Store);
    zip.generated("Game.app/Contents/Resources/big.pak", GeneratedContent{bigSize, fillPattern});
    zip.generated("big-stored.pak", GeneratedContent{bigSize, fillPattern}, ZipMethod::Store);
    ASSERT_TRUE(extract(zip));

    EXPECT_EQ(readAll(install_ / "stored.txt"), "stored bytes\n");
    EXPECT_EQ(readAll(install_ / "deflated.txt"), std::string(10000, 'z') + "tail");
    // readAll would return an empty string for a missing file too, so the empty entries are
    // checked by existence and size instead.
    EXPECT_TRUE(fs::is_regular_file(install_ / "empty"));
    EXPECT_EQ(fs::file_size(install_ / "empty"), 0u);
    EXPECT_EQ(fs::file_size(install_ / "empty-stored"), 0u);
    std::string want(bigSize, '\0');
    fillPattern(0, want.data(), want.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both multi-megabyte strings on a
    // mismatch.
    EXPECT_TRUE(readAll(install_ / "Game.app/Contents/Resources/big.pak") == want);
    EXPECT_TRUE(readAll(install_ / "big-stored.pak") == want);
}

TEST_F(ExtractTest, AddsAndOverwritesButNeverDeletes) {
    writeAll(install_ / "old-only.txt", "from the earlier build");
    // Longer than the "new" that replaces it, so writing over the old file without truncating it
    // would leave a visible tail.
    writeAll(install_ / "shared.txt", "a much longer text from the earlier build");
    ZipBuilder zip;
    zip.file("shared.txt", "new");
    zip.file("new.txt", "added");
    ASSERT_TRUE(extract(zip));
    EXPECT_EQ(readAll(install_ / "old-only.txt"), "from the earlier build");
    EXPECT_EQ(readAll(install_ / "shared.txt"), "new");
    EXPECT_EQ(readAll(install_ / "new.txt"), "added");
    // No installation put it there, so it is the player's: kept, beside its place.
    EXPECT_EQ(readAll(install_ / "shared.txt.player-1"), "a much longer text from the earlier build");
}

// More than 65535 entries needs the Zip64 end of central directory.
TEST_F(ExtractTest, ReadsZip64CentralDirectory) {
    ZipBuilder zip;
    // Together with last.txt this makes 65537 entries, more than the 16-bit entry count of the
    // ordinary end record can hold.
    const int directories = 65536;
    // For i = 5 the name is "d1/x5/..", which resolves to "d1". The archive thus gets 65536
    // different names that lead to just four directories, which keeps the test from filling the
    // disk with directories.
    for (int i = 0; i < directories; ++i) zip.directory("d" + std::to_string(i % 4) + "/x" + std::to_string(i) + "/..");
    zip.file("last.txt", "after the many");
    ASSERT_TRUE(extract(zip));
    EXPECT_EQ(readAll(install_ / "last.txt"), "after the many");
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].BytesDownloaded, directories + 1);
    EXPECT_EQ(records_[0].TotalBytes, directories + 1);
}

// ---- modes ------------------------------------------------------------------

struct ModeCase {
    const char* label;
    // Decides how `attributes` is read. In the cases below, 3 and 19 take a Unix mode from the
    // upper 16 bits, 0, 11 and 14 take the low DOS bits, and for 7 and 10 the attributes have no
    // effect.
    std::uint8_t system;
    std::uint32_t attributes;
    std::string name;
    // When true, the entry is built without contents, `permissions` is ignored in favour of a
    // fixed 0755, and no progress record is expected.
    bool directory;
    unsigned permissions;  // for files, under umask 022
};

class ExtractModeTest : public ExtractTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ExtractModeTest, ModeFollowsCreatingSystem) {
    const auto& c = GetParam();
    ZipBuilder zip;
    // The reference leads to the entry held by the builder, so both fields have to be changed
    // before extract() writes the archive.
    auto& e = zip.file(c.name, c.directory ? "" : "x");
    e.system = c.system;
    e.externalAttributes = c.attributes;
    ASSERT_TRUE(extract(zip));

    fs::path target = install_ / c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0) << target;
    if (c.directory) {
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0755u);  // directories are always made 0755
        // Holds as well for entries that are directories by their attributes alone, without a
        // trailing slash in the name: they must not be reported as files.
        EXPECT_TRUE(records_.empty());
    } else {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.permissions) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(records_.size(), 1u);
    }
}

// Puts the mode where Unix systems keep it in the external attributes. S_IFREG | 0755 is 0x81ED
// and becomes 0x81ED0000, which leaves the low DOS bits clear.
constexpr std::uint32_t unixMode(std::uint32_t mode) { return mode << 16; }

// Worked examples: Unix 0777 loses 022 and becomes 0755, while setuid and sticky survive. DOS bit
// 0x01 means read-only, so 0x01 and 0x21 both give 0444, and bit 0x10 makes a directory. A pipe
// keeps its 0640 but is written as a regular file. The same path under Contents/MacOS is 0755 from
// a Unix system and 0644 from a VFAT one, so the mode comes from the attributes and not from the
// name.
INSTANTIATE_TEST_SUITE_P(
    Systems, ExtractModeTest,
    ::testing::Values(
        ModeCase{"UnixExecutable", 3, unixMode(S_IFREG | 0755), "Game.app/Contents/MacOS/Game", false, 0755},
        ModeCase{"UnixPrivate", 3, unixMode(S_IFREG | 0600), "secret", false, 0600},
        ModeCase{"UnixUmaskApplies", 3, unixMode(S_IFREG | 0777), "all", false, 0755},
        ModeCase{"UnixSetuidAndSticky", 3, unixMode(S_IFREG | S_ISUID | S_ISVTX | 0755), "special", false,
                 S_ISUID | S_ISVTX | 0755},
        ModeCase{"UnixDirectoryTypeWithoutSlash", 3, unixMode(S_IFDIR | 0700), "dir", true, 0},
        ModeCase{"MacOSExecutable", 19, unixMode(S_IFREG | 0750), "tool", false, 0750},
        ModeCase{"MacOSDirectoryType", 19, unixMode(S_IFDIR | 0755), "macdir", true, 0},
        ModeCase{"UnixPipeBecomesFile", 3, unixMode(S_IFIFO | 0640), "pipe", false, 0640},
        ModeCase{"FatPlain", 0, 0x20, "plain.txt", false, 0644},
        ModeCase{"FatReadOnly", 0, 0x01, "ro.txt", false, 0444},
        ModeCase{"FatDirectoryAttribute", 0, 0x10, "fatdir", true, 0},
        ModeCase{"NtfsPlain", 11, 0, "ntfs.bin", false, 0644},
        ModeCase{"NtfsReadOnly", 11, 0x21, "ntfs-ro.bin", false, 0444},
        ModeCase{"VfatDirectoryAttribute", 14, 0x10, "vfatdir", true, 0},
        ModeCase{"VfatExecutableNameGetsNoExecuteBit", 14, 0x20, "Game.app/Contents/MacOS/Game", false, 0644},
        ModeCase{"SlashWithoutAttributesIsDirectory", 3, 0, "plain/", true, 0},
        ModeCase{"SlashOnFatFileIsDirectory", 0, 0x20, "fatslash/", true, 0},
        // An entry with no permission bits at all gets the default for files
        // rather than a file nobody may read.
        ModeCase{"UnixNoPermissionBits", 3, unixMode(S_IFREG), "noperm", false, 0644},
        ModeCase{"OtherSystemHasNoBits", 10, 0xFFFFFFFF, "windows-ntfs.bin", false, 0644},
        ModeCase{"OtherSystemIgnoresAttributes", 7, unixMode(S_IFDIR | 0700), "not-a-dir", false, 0644}),
    [](const auto& info) { return std::string(info.param.label); });

// The build decides a file's mode, not the file it replaces: a helper that
// becomes executable in a new build must be executable once installed.
TEST_F(ExtractTest, InstalledFilesGetTheEntrysModeWhateverTheyReplace) {
    writeAll(install_ / "existing", "old");
    // Differs from the entry's 0755 on purpose of the check: a file rewritten in place would keep
    // 0600 and fail below.
    fs::permissions(install_ / "existing", fs::perms(0600), fs::perm_options::replace);
    ZipBuilder zip;
    zip.unixFile("existing", "new contents", 0755);
    // 0751 has no write bit for group or others, so umask 022 takes nothing away and the mode must
    // arrive unchanged.
    zip.unixFile("fresh", "fresh contents", 0751);
    ASSERT_TRUE(extract(zip));
    EXPECT_EQ(readAll(install_ / "existing"), "new contents");
    EXPECT_EQ(permissionsOf(install_ / "existing"), 0755u);
    EXPECT_EQ(permissionsOf(install_ / "fresh"), 0751u);
}

// Runs `fn` in a child process without root's power to ignore permissions,
// so that permission failures are real. Returns the child's exit status.
int runUnprivileged(const fs::path& owned, const std::function<int()>& fn) {
    // Without root the function runs in this very process; with root it runs in a forked child
    // whose memory is lost. A callback must therefore hand results back through its return value
    // or through files, never through captured variables.
    if (::geteuid() != 0) return fn();
    struct passwd* nobody = ::getpwnam("nobody");
    // Codes from 100 up belong to this helper: 100 for no such account, 101 for a failed change of
    // owner, 102 for a child that could not drop its rights, 103 for a child that did not exit
    // normally. Callbacks should return smaller values to stay distinguishable.
    if (!nobody) return 100;
    // The tree must belong to the unprivileged user or the child could not write there. lchown
    // changes a link itself, so the owner of whatever it points to is left alone.
    for (const auto& p : fs::recursive_directory_iterator(owned))
        if (::lchown(p.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return 101;
    // The iterator yields what lies below the directory but not the directory itself, which needs
    // its own call.
    if (::chown(owned.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return 101;
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group has to change first, because after setuid the process no longer has the right
        // to change it. Both ways out of the child use _exit, so output buffers and exit handlers
        // copied from the test program are not run a second time.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(102);
        ::_exit(fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 103;
}

// A build that ships a read-only file must not make the next installation
// over it fail.
TEST_F(ExtractTest, ReinstallsOverReadOnlyFileAndKeepsItReadOnly) {
    ZipBuilder zip;
    zip.fatFile("readme.txt", "first", testing_support::kFatReadOnly);
    zip.write(archive_);
    // records_ is filled in the child's memory when forked, so the test relies on the exit status
    // and on the files that are left on disk.
    ASSERT_EQ(runUnprivileged(root_.path(), [&] { return run() ? 0 : 1; }), 0);
    ASSERT_EQ(permissionsOf(install_ / "readme.txt"), 0444u);

    ZipBuilder second;
    second.fatFile("readme.txt", "second", testing_support::kFatReadOnly);
    second.write(archive_);
    // An unprivileged owner cannot open a 0444 file for writing, so a plain overwrite would fail
    // here, and running as root would hide that. The call also gives the newly written archive and
    // the files of the first run to that user again.
    ASSERT_EQ(runUnprivileged(root_.path(), [&] { return run() ? 0 : 1; }), 0);
    EXPECT_EQ(readAll(install_ / "readme.txt"), "second");
    EXPECT_EQ(permissionsOf(install_ / "readme.txt"), 0444u);
}

TEST_F(ExtractTest, UnwritableTargetFailsWithSystemError) {
    ZipBuilder zip;
    zip.file("locked/file.txt", "x");
    zip.write(archive_);
    fs::create_directories(install_ / "locked");
    fs::path message = root_ / "message";
    int status = runUnprivileged(root_.path(), [&] {
        // Mode 0555 lets the directory be entered and listed but not changed. It is set inside the
        // callback, after ownership has passed to the user that runs it.
        fs::permissions(install_ / "locked", fs::perms(0555), fs::perm_options::replace);
        auto result = run();
        // The text goes through a file because an exit status cannot carry it. The temporary
        // stream is destroyed at the end of this statement, which flushes it before the child
        // leaves through _exit.
        std::ofstream(message) << (result ? std::string("ok") : result.error().message());
        return 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(readAll(message), "cannot install \"locked/file.txt\": no permission to write in " +
                                    (install_ / "locked").string());
    EXPECT_FALSE(fs::exists(install_ / ".tarvine/journal.json")) << "a commit that cannot be carried out was begun";
}

// ---- containment ------------------------------------------------------------

struct TargetCase {
    const char* destination;
    const char* name;
    // No value means that the name leads out of the destination and is refused. The destination
    // itself counts as inside, as "a/.." with the result "/inst" shows.
    std::optional<std::string> target;
};

class EntryTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(EntryTargetTest, ResolvesLexically) {
    const auto& c = GetParam();
    EXPECT_EQ(updater::entryTarget(c.destination, c.name), c.target)
        << "destination " << c.destination << ", name " << c.name;
}

// The end result is judged, not each step: "../inst/x" leaves "/inst" and comes back, so it is
// accepted. "../inst2/x" shows that sharing the leading characters is not enough; the match must
// end at a path component. From "/" a further ".." stays at the root, so "../etc/x" is still
// inside. For relative destinations "." adds no prefix, and ".." with "../x" would climb above the
// destination.
INSTANTIATE_TEST_SUITE_P(
    Names, EntryTargetTest,
    ::testing::Values(TargetCase{"/inst", "a/b.txt", "/inst/a/b.txt"},
                      TargetCase{"/inst", "/abs", "/inst/abs"},
                      TargetCase{"/inst", "//abs//x/", "/inst/abs/x"},
                      TargetCase{"/inst", "./a/./b", "/inst/a/b"},
                      TargetCase{"/inst", "a/../b", "/inst/b"},
                      TargetCase{"/inst", "a/..", "/inst"},
                      TargetCase{"/inst", "", "/inst"},
                      TargetCase{"/inst/", "x", "/inst/x"},
                      TargetCase{"/inst", "..", std::nullopt},
                      TargetCase{"/inst", "../x", std::nullopt},
                      TargetCase{"/inst", "a/../../x", std::nullopt},
                      TargetCase{"/inst", "../inst2/x", std::nullopt},
                      TargetCase{"/inst", "../inst/x", "/inst/x"},
                      TargetCase{"/inst", "/../../etc/passwd", std::nullopt},
                      TargetCase{"/", "../etc/x", "/etc/x"},
                      TargetCase{"rel", "../x", std::nullopt},
                      TargetCase{"rel", "a", "rel/a"},
                      TargetCase{".", "a/b", "a/b"},
                      TargetCase{".", "../a", std::nullopt},
                      TargetCase{"..", "../x", std::nullopt},
                      TargetCase{"..", "x", "../x"},
                      TargetCase{"../..", "../x", std::nullopt}));

TEST_F(ExtractTest, LeadingSlashIsPlacedUnderInstallDirectory) {
    ZipBuilder zip;
    // Joining this name with the filesystem library's slash operator would discard the install
    // directory and yield "/abs.txt", so the leading slash has to be treated as part of a relative
    // name.
    zip.file("/abs.txt", "inside");
    ASSERT_TRUE(extract(zip));
    EXPECT_EQ(readAll(install_ / "abs.txt"), "inside");
}

TEST_F(ExtractTest, ClimbingNameFailsAndWritesNothingOutside) {
    // The first two names both resolve to escaped.txt in root_, the second only after passing
    // through "sub". The third leads to a sibling whose name begins with "install", which a bare
    // comparison of leading characters would let through.
    for (const std::string name : {"../escaped.txt", "sub/../../escaped.txt", "../install-sibling/escaped.txt"}) {
        SCOPED_TRACE(name);
        reset();
        ZipBuilder zip;
        zip.file("before.txt", "written first");
        zip.file(name, "must not land");
        zip.file("after.txt", "never reached");
        auto result = extract(zip);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  "archive entry \"" + name + "\" would be written outside the install directory");
        EXPECT_FALSE(fs::exists(root_ / "escaped.txt"));
        EXPECT_FALSE(fs::exists(root_ / "install-sibling"));
        // The whole archive is refused before anything is written.
        EXPECT_FALSE(fs::exists(install_ / "before.txt"));
        EXPECT_FALSE(fs::exists(install_ / "after.txt"));
        EXPECT_TRUE(records_.empty());
    }
}

// A later entry cannot be routed through a link entry to a place outside:
// a name that is both a link and a directory of another entry is refused.
TEST_F(ExtractTest, SymlinkEntryCannotLeadOutside) {
    fs::create_directories(root_ / "outside");
    ZipBuilder zip;
    zip.symlink("link", "sub");
    zip.file("link/planted.txt", "must not land");
    auto result = extract(zip);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "archive entries \"link\" and \"link/planted.txt\" cannot both be installed: "
                                        "one is a file, the other needs it as a directory");
    EXPECT_FALSE(fs::exists(install_ / "link"));
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

// ---- failures ---------------------------------------------------------------

struct DamageCase {
    const char* label;
    // Applied to the "bad.bin" entry after it is added and before the archive is written.
    std::function<void(ZipEntry&)> damage;
    // Leaves out the quoted entry name, which the test puts in front.
    std::string error;
};

class ExtractDamageTest : public ExtractTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(ExtractDamageTest, DamagedEntryFailsExtraction) {
    const auto& c = GetParam();
    ZipBuilder zip;
    zip.file("good.txt", "fine");
    // The true size is 3003 bytes, the number against which the patched sizes in the table are too
    // small or too large.
    c.damage(zip.file("bad.bin", std::string(3000, 'q') + "end"));
    zip.file("after.txt", "never reached");
    zip.write(archive_);
    for (unsigned threads : {0u, 3u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        reset();
        threads_ = threads;
        auto result = run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "\"bad.bin\": " + c.error);
        // Nothing of the build is installed, and what was staged is gone.
        EXPECT_FALSE(fs::exists(install_ / "good.txt"));
        EXPECT_FALSE(fs::exists(install_ / "after.txt"));
        EXPECT_FALSE(fs::exists(install_ / ".tarvine/staging"));
        // The one record belongs to good.txt at position 1. With three threads after.txt may be in
        // work already, yet nothing may be reported beyond the damaged entry.
        ASSERT_EQ(records_.size(), 1u);
        EXPECT_EQ(records_[0].BytesDownloaded, 1);
    }
}

// Setting `method` changes how the data is packed, while the patched fields change what the
// headers claim about data left as it is. Of 3003 real bytes, a claimed 100 leaves data over and a
// claimed 5000 runs out of it. A compressed size of 5 or 0 cuts the deflate stream before its end.
INSTANTIATE_TEST_SUITE_P(
    Entries, ExtractDamageTest,
    ::testing::Values(
        DamageCase{"Bzip2", [](ZipEntry& e) { e.method = ZipMethod::Bzip2; }, "unsupported compression method 12"},
        DamageCase{"UnknownMethod", [](ZipEntry& e) { e.patchedMethod = 77; }, "unsupported compression method 77"},
        DamageCase{"DeflatedCrc", [](ZipEntry& e) { e.corruptCrc = true; }, "CRC error"},
        DamageCase{"StoredCrc",
                   [](ZipEntry& e) {
                       e.method = ZipMethod::Store;
                       e.corruptCrc = true;
                   },
                   "CRC error"},
        DamageCase{"DeflatedSizeUnderstated", [](ZipEntry& e) { e.patchedSize = 100; }, "data longer than the entry's size"},
        DamageCase{"DeflatedSizeOverstated", [](ZipEntry& e) { e.patchedSize = 5000; }, "unexpected end of data"},
        DamageCase{"StoredSizeUnderstated",
                   [](ZipEntry& e) {
                       e.method = ZipMethod::Store;
                       e.patchedSize = 10;
                   },
                   "data longer than the entry's size"},
        DamageCase{"DeflatedDataCutShort", [](ZipEntry& e) { e.patchedCompressedSize = 5; }, "unexpected end of data"},
        DamageCase{"DeflatedDataEmpty", [](ZipEntry& e) { e.patchedCompressedSize = 0; }, "unexpected end of data"},
        // Deflate data read as stored: fewer bytes than the entry's size.
        DamageCase{"DeflatedReadAsStored", [](ZipEntry& e) { e.patchedMethod = 0; }, "unexpected end of data"},
        // Stored bytes read as deflate data.
        DamageCase{"StoredReadAsDeflated",
                   [](ZipEntry& e) {
                       // The contents begin with 'q', 0x71, whose low three bits announce a final
                       // uncompressed block. Its length field reads 0x7171 and the next field
                       // should be the complement, 0x8E8E, but is 0x7171 again, so the stream is
                       // invalid.
                       e.method = ZipMethod::Store;
                       e.patchedMethod = 8;
                   },
                   "invalid deflate data"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ExtractTest, UnreadableEntryLeavesEarlierFileUntouched) {
    writeAll(install_ / "data.bin", "installed by the earlier build");
    ZipBuilder zip;
    zip.file("data.bin", "replacement", ZipMethod::Bzip2);
    auto result = extract(zip);
    ASSERT_FALSE(result);
    // Also fails if the old file was moved aside before the new contents were known to be good,
    // since this path would then read as empty.
    EXPECT_EQ(readAll(install_ / "data.bin"), "installed by the earlier build");
}

TEST_F(ExtractTest, HeaderSizeBoundsWhatIsWritten) {
    ZipBuilder zip;
    // The data unpacks to 4194304 bytes against a claimed 1000, so output has to be limited by the
    // header's size and not by the end of the deflate stream.
    zip.file("bomb.bin", std::string(4 * 1024 * 1024, '\0')).patchedSize = 1000;
    ASSERT_FALSE(extract(zip));
    EXPECT_FALSE(fs::exists(install_ / "bomb.bin"));
    EXPECT_FALSE(fs::exists(install_ / ".tarvine/staging"));
}

// A header that gives no CRC-32 (0) leaves deflated contents unchecked; the
// size still is.
TEST_F(ExtractTest, ZeroCrcInHeaderIsNotChecked) {
    ZipBuilder zip;
    // Replaces the header's value and leaves the data intact. Zero is treated as no checksum at
    // all, unlike the wrong value in the DeflatedCrc case, which ends in a CRC error.
    zip.file("unchecked.txt", "some text", ZipMethod::Deflate).patchedCrc = 0;
    ASSERT_TRUE(extract(zip));
    EXPECT_EQ(readAll(install_ / "unchecked.txt"), "some text");
}

TEST_F(ExtractTest, ArchiveFailures) {
    struct Case {
        const char* label;
        // Runs after the archive path has been cleared, so it builds its state from nothing
        // whatever the previous case left there.
        std::function<void()> prepare;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"Missing", [&] { fs::remove(archive_); }, "open " + archive_.string() + ": No such file or directory"},
        {"NotZip", [&] { writeAll(archive_, "<html>not found</html>"); }, "invalid zip archive: no end of central directory"},
        {"Empty", [&] { writeAll(archive_, ""); }, "invalid zip archive: no end of central directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ignored;
        // The error code overload keeps a missing archive from throwing. The "Missing" case then
        // removes a path that is already gone, which fs::remove reports as false and not as an
        // error.
        fs::remove_all(archive_, ignored);
        c.prepare();
        auto result = run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
    }
}

TEST_F(ExtractTest, FileInTheWayOfParentFails) {
    writeAll(install_ / "Game.app", "a file, not a directory");
    ZipBuilder zip;
    zip.file("Game.app/Contents/Info.plist", "<plist/>");
    auto result = extract(zip);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "cannot install \"Game.app/Contents/Info.plist\": " +
                                            (install_ / "Game.app").string() + " is a file, not a directory");
    EXPECT_EQ(readAll(install_ / "Game.app"), "a file, not a directory");
}

TEST_F(ExtractTest, DirectoryEntryThatCannotBeMadeIsIgnored) {
    writeAll(install_ / "taken", "a file where a directory entry points");
    ZipBuilder zip;
    // No file in this archive needs "taken" to be a directory, so failing to make it does no harm.
    // A file entry below it would fail the extraction, as in FileInTheWayOfParentFails.
    zip.directory("taken/");
    zip.file("later.txt", "still extracted");
    ASSERT_TRUE(extract(zip));
    EXPECT_EQ(readAll(install_ / "later.txt"), "still extracted");
}

// ---- cancellation -----------------------------------------------------------

TEST_F(ExtractTest, CancelledBeforeStartWritesNothing) {
    std::stop_source source;
    source.request_stop();
    ZipBuilder zip;
    zip.file("a.txt", "a");
    // The archive is still written before the run, so the failure comes from the stop request and
    // not from a missing archive.
    auto result = extract(zip, source.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "context canceled");
    EXPECT_FALSE(fs::exists(install_ / "a.txt"));
    EXPECT_TRUE(records_.empty());
}

// A stop requested while entries are being staged is noticed before the
// next entry is taken, and nothing of the build is installed.
TEST_F(ExtractTest, CancellationIsNoticedBetweenEntries) {
    const int files = 40;
    const std::uint64_t firstSize = 3 * 1024 * 1024;
    ZipBuilder zip;
    // The first entry is far larger than the rest, so with several threads the small ones can be
    // ready while it is still being unpacked.
    zip.generated("f0", GeneratedContent{firstSize, fillPattern});
    for (int i = 1; i < files; ++i) zip.file("f" + std::to_string(i), "file " + std::to_string(i));
    zip.write(archive_);

    for (unsigned threads : {0u, 2u, 3u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        reset();
        std::stop_source source;
        // Called directly and not through run(), because the callback has to request the stop as
        // well as keep the record.
        auto result = updater::extractWithThreads(source.get_token(), archive_.string(), install_.string(),
                                                  [&](const updater::Progress& p) {
                                                      records_.push_back(p);
                                                      // The first record triggers the stop; the requests
                                                      // made by later records have no further effect.
                                                      source.request_stop();
                                                  },
                                                  threads);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "context canceled");

        for (int i = 0; i < files; ++i) EXPECT_FALSE(fs::exists(install_ / ("f" + std::to_string(i)))) << i;
        EXPECT_FALSE(fs::exists(install_ / ".tarvine/staging"));
        // Records stay in archive order; only entries in flight when the stop came may follow it.
        ASSERT_GE(records_.size(), 1u);
        // All entries are files, so record i must carry position i + 1 with no gap, even if later
        // entries were finished earlier.
        for (std::size_t i = 0; i < records_.size(); ++i) EXPECT_EQ(records_[i].BytesDownloaded, static_cast<std::int64_t>(i) + 1);
        if (threads == 0) {
            // Without writer threads nothing is in flight, so the stop from the first record must
            // prevent a second one.
            EXPECT_EQ(records_.size(), 1u);
        }
    }
}

// Large deflated entries end at the end of their deflate stream, possibly
// before the archive reader has seen the end of their data; small entries
// between them keep the next ones flowing.
TEST_F(ExtractTest, ManyLargeEntriesSideBySide) {
    const std::uint64_t size = 1536 * 1024 + 77;
    ZipBuilder zip;
    for (int i = 0; i < 12; ++i) {
        // Entries 0, 3, 6 and 9 are stored and the other eight deflated, so both kinds of reading
        // alternate within one run. Each entry's contents start at offset 0, so one expected
        // string serves them all.
        zip.generated("big" + std::to_string(i), GeneratedContent{size, fillNoise}, i % 3 ? ZipMethod::Deflate : ZipMethod::Store);
        zip.file("small" + std::to_string(i), "small " + std::to_string(i));
    }
    zip.write(archive_);
    std::string want(size, '\0');
    fillNoise(0, want.data(), want.size());
    for (unsigned threads : {1u, 2u, 3u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        reset();
        threads_ = threads;
        ASSERT_TRUE(run());
        for (int i = 0; i < 12; ++i) {
            EXPECT_TRUE(readAll(install_ / ("big" + std::to_string(i))) == want) << i;
            EXPECT_EQ(readAll(install_ / ("small" + std::to_string(i))), "small " + std::to_string(i));
        }
        EXPECT_EQ(records_.size(), 24u);
    }
}

// Entries that land on the same path are one target: the later one in the
// archive wins, whatever the number of threads, and only it is written.
TEST_F(ExtractTest, OverlappingTargetsKeepArchiveOrder) {
    ZipBuilder zip;
    const int pairs = 60;
    for (int i = 0; i < pairs; ++i) {
        // Spreads the files over seven shared directories; i = 10 gives "dup3/f10". Several
        // entries thus need the same parent directory in one run.
        std::string name = "dup" + std::to_string(i % 7) + "/f" + std::to_string(i);
        zip.file(name, std::string(1024 * 1024, 'a'));  // slow to write next to the short second one
        zip.file("./" + name, "second " + std::to_string(i), ZipMethod::Store);  // same target, another name
    }
    zip.write(archive_);
    for (unsigned threads : {0u, 3u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        reset();
        threads_ = threads;
        ASSERT_TRUE(run());
        for (int i = 0; i < pairs; ++i)
            EXPECT_EQ(readAll(install_ / ("dup" + std::to_string(i % 7) + "/f" + std::to_string(i))),
                      "second " + std::to_string(i));
        // The 120 entries make 60 targets, and a target gets one record however many entries name
        // it.
        ASSERT_EQ(records_.size(), static_cast<std::size_t>(pairs));
        // The first entry is superseded and goes unreported but still counts as a position, so the
        // first record belongs to entry 2.
        EXPECT_EQ(records_.front().BytesDownloaded, 2);
    }
}

// With several entries in flight, the reported failure is the first damaged
// entry in archive order, and no record follows it.
TEST_F(ExtractTest, FirstFailureInArchiveOrderIsReported) {
    ZipBuilder zip;
    for (int i = 0; i < 30; ++i) {
        auto& e = zip.generated("f" + std::to_string(i), GeneratedContent{200000, fillPattern});
        if (i == 12) e.corruptCrc = true;
        // An unsupported method can be recognised without unpacking, whereas the checksum of f12
        // is known after 200000 bytes. With several threads this failure may turn up first and
        // must still give way to the earlier entry.
        if (i == 13) e.method = ZipMethod::Bzip2;
    }
    zip.write(archive_);
    for (unsigned threads : {0u, 1u, 3u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        reset();
        threads_ = threads;
        auto result = run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "\"f12\": CRC error");
        // The entries f0 to f11 are intact and come before the damaged one at position 13, which
        // leaves twelve records with positions 1 to 12.
        ASSERT_EQ(records_.size(), 12u);
        EXPECT_EQ(records_.back().BytesDownloaded, 12);
        EXPECT_FALSE(fs::exists(install_ / "f29"));
    }
}

}  // namespace
