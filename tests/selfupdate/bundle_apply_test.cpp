// A signed bundle is updated whole: statement, archive, unpacking beside the
// bundle, one swap. Against a real server on loopback, real zip archives and
// a fake bundle directory.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "release/canonical_text.hpp"
#include "selfupdate/bundle_update.hpp"
#include "selfupdate/selfupdate.hpp"
#include "selfupdate/update_statement.hpp"
#include "support/fake_dist_server.hpp"
#include "support/launcher_update_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace fs = std::filesystem;
using testing_support::Ed25519Key;
using testing_support::LauncherUpdateServer;
using testing_support::ZipBuilder;

namespace {

// The space in this name runs through the bundle's paths and the archive's entries, so unpacking
// and swapping are exercised with it.
const std::string kBundleName = "Tarvine Launcher.app";
// Serves both as the archive field of the signed statement and as the URL path the archive is
// fetched from. It has hyphens where the bundle name has a space, because a statement refuses an
// archive name with a space in it.
const std::string kArchiveName = "Tarvine-Launcher-macos-28.zip";

// Reads in binary so that archive bytes come back unchanged. A file that cannot be opened reads as
// an empty string, so a missing file shows up as a failed comparison and not as an exception.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lists the direct entries of a directory, hidden ones included. The iterator's order is
// unspecified, hence the sort before names are compared.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Sets up an old, signed-looking bundle as the sole entry of `dir`, while archives and keys
// written by the tests go to `scratch`. That split lets a plain listing of `dir` reveal a staging
// folder or a backup left beside the bundle.
class BundleApplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        bundle = dir.path() / kBundleName;
        fs::create_directories(bundle / "Contents" / "MacOS");
        fs::create_directories(bundle / "Contents" / "Frameworks");
        fs::create_directories(bundle / "Contents" / "_CodeSignature");
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the mode is changed and before the test body runs.
        std::ofstream(bundle / "Contents" / "MacOS" / "tarvine-launcher") << "old launcher";
        fs::permissions(bundle / "Contents" / "MacOS" / "tarvine-launcher", fs::perms(0755));
        // The new archive has no file of this name. If it is still there after an update, the new
        // bundle was merged into the old one instead of taking its place.
        std::ofstream(bundle / "Contents" / "Frameworks" / "libold.dylib") << "old library";
        // Updating the bundle as a whole depends on this directory: without `_CodeSignature`,
        // updateTargetFor leaves `bundle` empty and targets the executable alone.
        std::ofstream(bundle / "Contents" / "_CodeSignature" / "CodeResources") << "old seal";
    }
    // A stalled answer may still be held back when a test ends, so it is let go before the
    // fixture's members are destroyed.
    void TearDown() override { server.releaseStalls(); }

    // An archive of the next launcher's bundle, as the release pipeline makes it.
    std::string newBundleArchive(const std::string& top = kBundleName) {
        ZipBuilder zip;
        zip.directory(top + "/");
        zip.directory(top + "/Contents/");
        zip.directory(top + "/Contents/MacOS/");
        // The mode is the regular-file type bits 0100000 plus permissions 0755, as a Unix zip
        // entry records them. The test of a successful update expects 0755 on the unpacked file.
        zip.unixFile(top + "/Contents/MacOS/tarvine-launcher", "new launcher", 0100755);
        zip.directory(top + "/Contents/Frameworks/");
        // With 300000 bytes this library is by far the largest entry, next to files of a dozen
        // bytes or fewer.
        zip.unixFile(top + "/Contents/Frameworks/libnew.1.dylib", std::string(300000, 'L'), 0100644);
        // The link's target is relative to its own folder, so it still resolves after the bundle
        // is unpacked in one place and renamed into another.
        zip.symlink(top + "/Contents/Frameworks/libnew.dylib", "libnew.1.dylib");
        zip.directory(top + "/Contents/_CodeSignature/");
        zip.file(top + "/Contents/_CodeSignature/CodeResources", "new seal");
        return archiveBytes(zip);
    }
    // The builder writes to a path, so the bytes take a detour through a file. The counter gives
    // each archive of a test its own name, and `scratch` keeps these files out of the listings of
    // `dir`.
    std::string archiveBytes(const ZipBuilder& zip) {
        const fs::path path = scratch.path() / ("archive-" + std::to_string(archives++) + ".zip");
        zip.write(path);
        return readText(path);
    }

    selfupdate::ApplyOptions options() {
        // The target comes from the same lookup that starts from an executable's path and finds
        // the bundle around it, so the tests do not choose bundle mode by hand. Key and version
        // are then overridden: 27 makes a published 28 newer and a published 27 not newer.
        selfupdate::ApplyOptions o = selfupdate::updateTargetFor((bundle / "Contents/MacOS/tarvine-launcher").string(),
                                                                 platform::bundleAround((bundle / "Contents/MacOS/tarvine-launcher").string()));
        o.publicKey = key.publicKeyBase64();
        o.currentVersion = "27";
        return o;
    }
    core::Status apply(std::stop_token stop = {}) {
        return selfupdate::Apply(
            stop, server.url(),
            [this](const selfupdate::Progress& p) {
                // The cancellation test reads `reports` from a second thread while the download is
                // still adding to it, so both sides take the mutex.
                std::lock_guard lock(mutex);
                reports.push_back(p);
            },
            options());
    }

    // Shared check for updates that must not happen: the old executable text and old library are
    // in place, and the bundle is the one entry in its folder, so neither a partial unpacking nor
    // a moved-aside copy remains.
    void expectUntouched() {
        EXPECT_EQ(readText(bundle / "Contents/MacOS/tarvine-launcher"), "old launcher");
        EXPECT_TRUE(fs::exists(bundle / "Contents/Frameworks/libold.dylib"));
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{kBundleName});
    }

    testing_support::TempDir dir, scratch;
    fs::path bundle;
    int archives = 0;
    LauncherUpdateServer server;
    Ed25519Key key = Ed25519Key::generate();
    std::mutex mutex;
    std::vector<selfupdate::Progress> reports;
};

}  // namespace

TEST_F(BundleApplyTest, ASignedBundleIsReplacedWholeAndNothingIsLeftBesideIt) {
    // Precondition for the rest of the test: with an empty `bundle` the update would follow the
    // path for a lone executable, and the later checks would say nothing about a bundle swap.
    ASSERT_EQ(options().bundle, bundle.string());
    const std::string archive = newBundleArchive();
    server.publishSignedBundle(key, kArchiveName, archive, 28);

    auto st = apply();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(readText(bundle / "Contents/MacOS/tarvine-launcher"), "new launcher");
    struct stat info {};
    ASSERT_EQ(::stat((bundle / "Contents/MacOS/tarvine-launcher").c_str(), &info), 0);
    // The mask drops the file type bits, so 0100755 compares as 0755.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    // read_symlink returns the stored link text and fails on a regular file, so this proves the
    // entry was unpacked as a link and not as a copy of the library.
    EXPECT_EQ(fs::read_symlink(bundle / "Contents/Frameworks/libnew.dylib"), fs::path("libnew.1.dylib"));
    EXPECT_EQ(readText(bundle / "Contents/_CodeSignature/CodeResources"), "new seal");
    // Nothing of the old bundle survives inside the new one.
    EXPECT_FALSE(fs::exists(bundle / "Contents/Frameworks/libold.dylib"));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{kBundleName});

    // The statement is checked first; the executable's own files are not asked for.
    EXPECT_EQ(server.requestedPaths(),
              (std::vector<std::string>{"/Tarvine-Launcher-macos-bundle.statement.sig",
                                        "/Tarvine-Launcher-macos-bundle.statement", "/" + kArchiveName}));
    ASSERT_FALSE(reports.empty());
    // Progress counts the bytes of the zip as downloaded, not the size of the unpacked files, and
    // the last report must have reached the whole archive.
    EXPECT_EQ(reports.back().BytesDownloaded, static_cast<std::int64_t>(archive.size()));
    EXPECT_DOUBLE_EQ(reports.back().Percent, 100.0);
}

// Runs each refusal against the same installed bundle, so a case that damaged it would also spoil
// the cases after it. The error text shows which check refused, and the request list shows whether
// that happened before or after the archive was fetched.
TEST_F(BundleApplyTest, AnythingButTheSignedBundleLeavesTheRunningOneAndNoTrace) {
    const std::string archive = newBundleArchive();
    const auto stranger = Ed25519Key::generate();
    ZipBuilder loose;
    loose.file("readme.txt", "no bundle here");
    ZipBuilder twoBundles;
    twoBundles.unixFile("A.app/Contents/MacOS/a", "a", 0100755);
    twoBundles.unixFile("B.app/Contents/MacOS/b", "b", 0100755);
    // This archive also holds a proper bundle, so the refusal must come from the `../` entry and
    // not from a missing bundle.
    ZipBuilder escaping;
    escaping.unixFile(kBundleName + "/Contents/MacOS/tarvine-launcher", "new", 0100755);
    escaping.file("../outside.txt", "escape");
    const std::string looseBytes = archiveBytes(loose);
    const std::string twoBytes = archiveBytes(twoBundles);
    const std::string escapingBytes = archiveBytes(escaping);

    // `errorStart` is compared as a prefix because some messages go on with details, such as the
    // cause after "cannot unpack the launcher update: ". `archiveFetched` is false where the
    // signature or the statement alone is enough to refuse.
    struct Case {
        const char* what;
        std::function<void(LauncherUpdateServer&)> publish;
        std::string errorStart;
        bool archiveFetched;
    } cases[] = {
        {"signed by another key", [&](LauncherUpdateServer& server) { server.publishSignedBundle(stranger, kArchiveName, archive, 28); },
         "launcher update signature does not match", false},
        {"not newer than this launcher", [&](LauncherUpdateServer& server) { server.publishSignedBundle(key, kArchiveName, archive, 27); },
         "refusing launcher version 27: it is not newer than this launcher's version 27", false},
        {"an archive other than the one signed",
         [&](LauncherUpdateServer& server) {
             // The order matters: publishing signs a statement for the good archive, then
             // serveFile replaces the answer at the same path. Flipping one bit in the middle
             // leaves the size equal, so the difference lies in the content hash.
             server.publishSignedBundle(key, kArchiveName, archive, 28);
             std::string changed = archive;
             changed[changed.size() / 2] ^= 1;
             server.serveFile("/" + kArchiveName, changed);
         },
         "launcher update does not match its signed statement", true},
        {"a longer archive than the one signed",
         [&](LauncherUpdateServer& server) {
             server.publishSignedBundle(key, kArchiveName, archive, 28);
             // The signed bytes come first and four more follow, so a check that stopped reading
             // at the signed size would miss the difference.
             server.serveFile("/" + kArchiveName, archive + "more");
         },
         "launcher update does not match its signed statement", true},
        {"an archive without a bundle", [&](LauncherUpdateServer& server) { server.publishSignedBundle(key, kArchiveName, looseBytes, 28); },
         "the launcher update archive must hold one application bundle and nothing else", true},
        {"an archive with two bundles", [&](LauncherUpdateServer& server) { server.publishSignedBundle(key, kArchiveName, twoBytes, 28); },
         "the launcher update archive must hold one application bundle and nothing else", true},
        {"an archive with a path out of its folder",
         [&](LauncherUpdateServer& server) { server.publishSignedBundle(key, kArchiveName, escapingBytes, 28); },
         "cannot unpack the launcher update: ", true},
        {"a statement that names an archive elsewhere",
         [&](LauncherUpdateServer& server) {
             // The statement is encoded field by field because canonicalBytes refuses such an
             // archive name. It is signed with the right key and has a true hash and size, which
             // leaves the name as the reason to refuse.
             const std::vector<release::Field> fields = {{"platform", "macos"},
                                                         {"version", "28"},
                                                         {"archive", "../elsewhere.zip"},
                                                         {"sha256", testing_support::sha256Hex(archive)},
                                                         {"size", std::to_string(archive.size())}};
             const std::string bytes = *release::encodeFields(selfupdate::kBundleStatementHeader, fields);
             server.serveFile(std::string("/") + selfupdate::kBundleStatementName, bytes);
             server.serveFile(std::string("/") + selfupdate::kBundleStatementSignatureName, key.sign(bytes));
         },
         "malformed launcher update statement: archive must be a plain file name", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Hides the fixture's server, so every case starts with an empty request list and no
        // answers from the case before.
        LauncherUpdateServer server;
        c.publish(server);
        auto st = selfupdate::Apply({}, server.url(), nullptr, options());
        ASSERT_FALSE(st);
        // `rfind(prefix, 0) == 0` holds exactly when the message starts with the prefix.
        EXPECT_EQ(st.error().message().rfind(c.errorStart, 0), 0u) << st.error().message();
        expectUntouched();
        const auto paths = server.requestedPaths();
        EXPECT_EQ(std::find(paths.begin(), paths.end(), "/" + kArchiveName) != paths.end(), c.archiveFetched);
    }
}

TEST_F(BundleApplyTest, ATranslocatedCopyAsksToBeMovedAndFetchesNothing) {
    const fs::path translocated = dir.path() / "AppTranslocation" / "5E1F" / "d" / kBundleName;
    fs::create_directories(translocated / "Contents" / "MacOS");
    auto o = selfupdate::updateTargetFor((translocated / "Contents/MacOS/tarvine-launcher").string(),
                                         platform::bundleAround((translocated / "Contents/MacOS/tarvine-launcher").string()));
    // The copy has no `_CodeSignature`, and yet it must be recognised as translocated from its
    // path.
    ASSERT_TRUE(o.translocated);
    o.publicKey = key.publicKeyBase64();
    o.currentVersion = "27";
    // A valid, newer update is on offer, so the empty request list below shows that the refusal
    // comes before the network is used, not that there was nothing to fetch.
    server.publishSignedBundle(key, kArchiveName, newBundleArchive(), 28);

    auto st = selfupdate::Apply({}, server.url(), nullptr, o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "move Tarvine Launcher to Applications to enable updates");
    EXPECT_TRUE(server.requestedPaths().empty());
}

TEST_F(BundleApplyTest, AnUnsignedBundleOrNoBundleReplacesTheExecutableAlone) {
    // Takes away the seal that SetUp wrote while the rest of the bundle stays, so the signature
    // directory is the deciding difference.
    fs::remove_all(bundle / "Contents" / "_CodeSignature");
    const std::string exe = (bundle / "Contents/MacOS/tarvine-launcher").string();
    auto unsigned_ = selfupdate::updateTargetFor(exe, platform::bundleAround(exe));
    EXPECT_EQ(unsigned_.target, exe);
    EXPECT_TRUE(unsigned_.bundle.empty());
    EXPECT_FALSE(unsigned_.translocated);
    // `std::nullopt` stands for an executable with no bundle around it.
    auto plain = selfupdate::updateTargetFor("/usr/local/bin/tarvine-launcher", std::nullopt);
    EXPECT_TRUE(plain.bundle.empty());
}

TEST_F(BundleApplyTest, ACancelledDownloadLeavesTheBundleAndNoTrace) {
    const std::string archive = newBundleArchive();
    server.publishSignedBundle(key, kArchiveName, archive, 28);
    // Replaces the published answer with one that stops after half the archive. The download
    // cannot complete while it is held, so the cancellation always lands in the middle of it.
    server.serveFile("/" + kArchiveName, archive, LauncherUpdateServer::ExecutableAnswer::stallAt(archive.size() / 2));
    // Cancelled once the first bytes have arrived and the rest is held back.
    std::stop_source stop;
    // Lets the canceller leave its loop if apply returns without a single report. Otherwise the
    // jthread's destructor would wait for it forever. It is declared before the thread, so it
    // outlives the join.
    std::atomic<bool> over{false};
    std::jthread canceller([&] {
        while (!over) {
            {
                // The inner block ends the lock before the sleep; held through the sleep, it would
                // block the progress callback that this loop is waiting for.
                std::lock_guard lock(mutex);
                if (!reports.empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop.request_stop();
    });
    auto st = apply(stop.get_token());
    over = true;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "context canceled");
    expectUntouched();
}

TEST_F(BundleApplyTest, ASwapThatFailsHalfwayPutsTheOldBundleBack) {
    server.publishSignedBundle(key, kArchiveName, newBundleArchive(), 28);
    int renames = 0;
    // The first operation fails with ENOTSUP, as on a file system that cannot exchange two paths,
    // which sends the swap to plain renames.
    platform::SwapOps failing{[](const char*, const char*) {
                                  errno = ENOTSUP;
                                  return -1;
                              },
                              [&renames](const char* from, const char* to) {
                                  // Rename 1 really happens, rename 2 fails with EACCES, and later
                                  // ones work again, so the old bundle can be moved back after the
                                  // failure.
                                  if (++renames == 2) {
                                      errno = EACCES;
                                      return -1;
                                  }
                                  return ::rename(from, to);
                              }};
    // Calls applyBundle directly because it accepts the swap operations; the current version is
    // passed as the number 27. The expected "rename " prefix shows that the reported error is the
    // failed rename, not the unsupported exchange.
    auto st = selfupdate::applyBundle({}, server.url(), nullptr, options(), 27, failing);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("rename ", 0), 0u) << st.error().message();
    expectUntouched();
}

// What the studio's script signs is what the launcher accepts, byte for byte.
TEST_F(BundleApplyTest, TheReleaseScriptSignsABundleUpdateTheLauncherInstalls) {
    const fs::path published = scratch.path() / "published";
    fs::create_directories(published);
    const std::string archive = newBundleArchive();
    // The stream is a temporary and closes here, so the script later reads a complete archive.
    std::ofstream(published / kArchiveName, std::ios::binary) << archive;
    const fs::path pem = scratch.path() / "update-key.pem";
    std::ofstream(pem) << key.privateKeyPem();
    // Single quotes keep each path one shell word even if it contains spaces. The script's error
    // output is discarded, so the assertion prints the command for running it by hand.
    const std::string command = std::string("'") + TARVINE_SOURCE_DIR + "/scripts/release-sign.sh' sign-bundle '" +
                                pem.string() + "' '" + (published / kArchiveName).string() + "' 28 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    // The script leaves the statement and its signature beside the archive, under the file names
    // the launcher asks the server for.
    const std::string statement = readText(published / selfupdate::kBundleStatementName);
    server.serveFile(std::string("/") + selfupdate::kBundleStatementName, statement);
    server.serveFile(std::string("/") + selfupdate::kBundleStatementSignatureName,
                     readText(published / selfupdate::kBundleStatementSignatureName));
    server.serveFile("/" + kArchiveName, archive);
    auto st = apply();
    ASSERT_TRUE(st) << st.error().message() << "\n" << statement;
    EXPECT_EQ(readText(bundle / "Contents/MacOS/tarvine-launcher"), "new launcher");
}

TEST(BundleStatement, CanonicalBytesRoundTripAndOnlyPlainArchiveNamesPass) {
    selfupdate::BundleStatement s{"macos", 28, "Tarvine-Launcher-macos-28.zip", std::string(64, 'a'), 1234};
    auto bytes = selfupdate::canonicalBytes(s);
    ASSERT_TRUE(bytes);
    // Signatures cover these exact bytes, so the header, the field order, the single spaces and
    // the final newline are all part of the format.
    EXPECT_EQ(*bytes, "tarvine-launcher-bundle 1\nplatform macos\nversion 28\narchive Tarvine-Launcher-macos-28.zip\n"
                      "sha256 " + std::string(64, 'a') + "\nsize 1234\n");
    auto parsed = selfupdate::parseBundleStatement(*bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, s);
    // An executable's statement is not a bundle's.
    EXPECT_FALSE(selfupdate::parseBundleStatement(
        *selfupdate::canonicalBytes(selfupdate::UpdateStatement{"macos", 28, std::string(64, 'a'), 1234})));

    // Only the archive name changes in an otherwise valid statement, so the name is what gets
    // refused: a leading dot, a slash, a space or a semicolon is enough.
    for (const char* name : {"", ".hidden.zip", "../up.zip", "dir/file.zip", "with space.zip", "semi;colon.zip",
                             "/absolute.zip"}) {
        SCOPED_TRACE(name);
        s.archive = name;
        EXPECT_FALSE(selfupdate::canonicalBytes(s));
    }
}
