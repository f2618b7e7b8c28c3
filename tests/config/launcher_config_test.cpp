/*
 * Checks how launcher settings are read from JSON text, written back, and shared between threads.
 * The first tests work in memory: a document goes through applyDocument into a prepared record, or
 * a record goes through serialise, and the outcome is compared with exact values. The SettingsTest
 * cases go to disk, and they need HOME redirected first because Load derives its paths from it.
 * Load also leaves a note in the record when the file could not be taken in whole, and the first
 * save through SharedConfig reacts to that note by putting a copy beside the settings file.
 */
#include "config/launcher_config.hpp"
#include "config/shared_config.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Cases name only the fields they change; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "build_info.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using config::LauncherConfig;

// A file that cannot be opened yields an empty string, just as an empty file does, so tests that
// care about the difference ask fs::exists.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, so it is flushed and closed by the end of the statement and the text
// is on disk for the next reader. Existing content is replaced.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Masking with 0777 drops the file type bits, so a regular file and a directory can both be
// compared with plain values such as 0640. A failed stat is recorded as a test failure and gives
// 0.
unsigned modeOf(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Each test gets a fresh HOME; the previous value comes back afterwards.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string at once, because the setenv that follows may
        // invalidate the pointer getenv returned.
        if (const char* h = std::getenv("HOME")) savedHome_ = h;
        ::setenv("HOME", home_.path().c_str(), 1);
    }
    void TearDown() override {
        // The optional keeps an unset HOME apart from an empty one, so each is restored as it was.
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    // Built from home_ without asking the config code, so comparing it with a loaded filePath
    // really tests how that path is derived.
    fs::path settingsFile() const { return home_ / "Library/Application Support/Tarvine/launcher.json"; }
    // Lists what a save left in the directory, so a forgotten temporary file shows up as an extra
    // name. The directory must exist by then, or the iterator throws.
    std::vector<std::string> settingsDirEntries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(settingsFile().parent_path())) names.push_back(e.path().filename());
        return names;
    }

    // Constructed before SetUp and destroyed after TearDown, so the directory object outlives the
    // time HOME points at it.
    testing_support::TempDir home_;
    std::optional<std::string> savedHome_;
};

// The defaults repeat what startingRecord puts in, so a case that leaves a field out expects it to
// be untouched.
struct Fields {
    std::string dist = "DIST";
    std::string install = "INSTALL";
    std::string current;
    std::string admin;
    std::string versionFile;
};

struct DocumentCase {
    const char* name;
    std::string text;
    Fields expected;
};

// The marker values make a field that was left alone differ from one that was emptied: null keeps
// "DIST", while an empty text turns it into "".
LauncherConfig startingRecord() {
    LauncherConfig c;
    c.DistServerURL = "DIST";
    c.InstallPath = "INSTALL";
    c.filePath = "/settings/launcher.json";
    return c;
}

TEST(ApplyDocument, TolerantReadingRules) {
    // Two levels of tolerance are covered. A value of the wrong type costs only its own member,
    // but a syntax error anywhere discards the whole document: the truncated case has two complete
    // members and still applies neither. The Kelvin sign folds to k and the long s to s. Their
    // literals are split after the last byte because the following "e" is a hex digit and would be
    // read as part of the escape.
    const std::vector<DocumentCase> cases = {
        {"only install path", R"({"install_path": "/games/t"})", {.install = "/games/t"}},
        {"every key", R"({"dist_server_url":"https://a/dist","install_path":"/i","current_version":"1.2","admin_key":"k","version_file_path":"/v.txt"})",
         {"https://a/dist", "/i", "1.2", "k", "/v.txt"}},
        {"number where text belongs, other keys still apply", R"({"current_version": 12, "install_path": "/x"})",
         {.install = "/x"}},
        {"null leaves the field", R"({"dist_server_url": null})", {}},
        {"object and array values are ignored", R"({"install_path": {"a": 1}, "dist_server_url": ["x"], "current_version": true})", {}},
        {"empty text replaces the default", R"({"dist_server_url": ""})", {.dist = ""}},
        {"unknown keys ignored", R"({"colour": "red", "install_path": "/y"})", {.install = "/y"}},
        {"last duplicate wins", R"({"install_path": "/first", "install_path": "/second"})", {.install = "/second"}},
        {"a later null does not undo an earlier text", R"({"install_path": "/kept", "install_path": null})", {.install = "/kept"}},
        {"letter case ignored", R"({"Install_Path": "/upper", "CURRENT_VERSION": "3"})", {.install = "/upper", .current = "3"}},
        {"exact and folded spellings are the same key, last wins", R"({"install_path": "/exact", "INSTALL_PATH": "/folded"})",
         {.install = "/folded"}},
        {"folding of the Kelvin sign and long s", "{\"admin_\xE2\x84\xAA" "ey\": \"kelvin\", \"dist_\xC5\xBF" "erver_url\": \"longs\"}",
         {.dist = "longs", .admin = "kelvin"}},
        {"near misses are not keys", R"({"install-path": "/a", "installpath": "/b", " install_path": "/c"})", {}},
        {"members of nested objects do not apply", R"({"x": {"install_path": "/nested"}, "y": [{"current_version": "9"}]})", {}},
        {"escapes are decoded", R"({"install_path": "\u003cdir\u003e \u2028 \"q\""})", {.install = "<dir> \xE2\x80\xA8 \"q\""}},
        {"empty file", "", {}},
        {"whitespace only", " \n ", {}},
        {"truncated document applies nothing", R"({"install_path": "/new", "current_version": "5")", {}},
        {"trailing garbage applies nothing", R"({"install_path": "/new"} x)", {}},
        {"top-level array", R"([{"install_path": "/new"}])", {}},
        {"top-level text", R"("install_path")", {}},
        {"top-level null", "null", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case, so a value applied by one document cannot satisfy the
        // next.
        LauncherConfig record = startingRecord();
        // The returned text is ignored here; SaysWhatItCouldNotRead covers it.
        config::applyDocument(record, c.text);
        EXPECT_EQ(record.DistServerURL, c.expected.dist);
        EXPECT_EQ(record.InstallPath, c.expected.install);
        EXPECT_EQ(record.CurrentVersion, c.expected.current);
        EXPECT_EQ(record.AdminKey, c.expected.admin);
        EXPECT_EQ(record.VersionFilePath, c.expected.versionFile);
        EXPECT_EQ(record.filePath, "/settings/launcher.json");
    }
}

// Whether a document was read whole: a save over one that was not would lose
// what the reader could not take in.
TEST(ApplyDocument, SaysWhatItCouldNotRead) {
    struct Case {
        const char* name;
        std::string text;
        std::string problem;  // empty: read whole
    };
    // An unknown key and a null count as read whole even though neither changes the record. A
    // message about a wrong type quotes the key as the document spells it, hence "INSTALL_PATH" in
    // capitals. The syntax messages stop at "(at byte" so that the exact offset is not pinned
    // down.
    const std::vector<Case> cases = {
        {"every key as text", R"({"dist_server_url": "a", "install_path": "b", "current_version": "c"})", ""},
        {"unknown keys are dropped by design", R"({"colour": 3})", ""},
        {"null holds nothing to lose", R"({"version_file_path": null})", ""},
        {"empty file", "", ""},
        {"whitespace only", " \n\t", ""},
        {"number for a setting", R"({"current_version": 12})", "the value of \"current_version\" is not text"},
        {"object for a setting, spelled in capitals", R"({"INSTALL_PATH": {"a": 1}})", "the value of \"INSTALL_PATH\" is not text"},
        {"invalid UTF-8 byte", "{\"install_path\": \"/g\xff\"}", "not valid JSON (at byte"},
        {"missing comma", R"({"install_path": "/g" "current_version": "1"})", "not valid JSON (at byte"},
        {"truncated", R"({"install_path": "/g", "curr)", "not valid JSON (at byte"},
        {"top-level array", R"(["/g"])", "not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LauncherConfig record = startingRecord();
        const std::string problem = config::applyDocument(record, c.text);
        // The expected text is only a prefix, so the problem is cut to its length before
        // comparing. Empty needs its own branch, because an empty prefix would match whatever was
        // reported.
        if (c.problem.empty()) EXPECT_EQ(problem, "");
        else EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem);
    }
}

// Tries the record's own member name, a form in the style of the real keys, and one that differs
// from the member name only in letter case, since key matching ignores case.
TEST(ApplyDocument, FilePathIsNeverTakenFromTheFile) {
    LauncherConfig record = startingRecord();
    config::applyDocument(record, R"({"filePath": "/evil", "file_path": "/evil", "FilePath": "/evil"})");
    EXPECT_EQ(record.filePath, "/settings/launcher.json");
}

struct SerialiseCase {
    const char* name;
    LauncherConfig record;
    std::string expected;
};

TEST(Serialise, ExactFileText) {
    // The first three keys are written in a fixed order even when empty, the version file path
    // only when it has text. Bytes 0x01 and 0x1f are escaped while 0x7f, accented letters and
    // emoji go out unchanged. In the last case the stray 0xFF and the lead byte 0xC3, cut off by
    // the end of the text, each become one U+FFFD. No newline follows the closing brace.
    const std::vector<SerialiseCase> cases = {
        {"empty values stay as empty strings", {},
         "{\n  \"dist_server_url\": \"\",\n  \"install_path\": \"\",\n  \"current_version\": \"\"\n}"},
        {"version file path only when set, admin key never",
         {.DistServerURL = "https://h/dist", .InstallPath = "/g", .CurrentVersion = "1.0", .AdminKey = "secret",
          .VersionFilePath = "/v.txt", .filePath = "/f"},
         "{\n  \"dist_server_url\": \"https://h/dist\",\n  \"install_path\": \"/g\",\n  \"current_version\": \"1.0\",\n"
         "  \"version_file_path\": \"/v.txt\"\n}"},
        {"admin key alone is not written", {.AdminKey = "secret"},
         "{\n  \"dist_server_url\": \"\",\n  \"install_path\": \"\",\n  \"current_version\": \"\"\n}"},
        {"html characters and line separators escaped",
         {.DistServerURL = "a<b>c&d", .InstallPath = "x\xE2\x80\xA8y\xE2\x80\xA9z"},
         "{\n  \"dist_server_url\": \"a\\u003cb\\u003ec\\u0026d\",\n  \"install_path\": \"x\\u2028y\\u2029z\",\n"
         "  \"current_version\": \"\"\n}"},
        {"quotes, backslashes and control characters",
         {.DistServerURL = "q\"b\\", .InstallPath = "t\tn\nr\r\x01\x1f\x7f", .CurrentVersion = "\xC3\xA9\xF0\x9F\x8E\xAE"},
         "{\n  \"dist_server_url\": \"q\\\"b\\\\\",\n  \"install_path\": \"t\\tn\\nr\\r\\u0001\\u001f\x7f\",\n"
         "  \"current_version\": \"\xC3\xA9\xF0\x9F\x8E\xAE\"\n}"},
        {"bytes that are not UTF-8 become U+FFFD", {.InstallPath = "a\xFF" "b\xC3"},
         "{\n  \"dist_server_url\": \"\",\n  \"install_path\": \"a\\ufffdb\\ufffd\",\n  \"current_version\": \"\"\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(config::serialise(c.record), c.expected);
    }
}

TEST(Serialise, RoundTripsThroughTheReader) {
    // The values hold characters that serialise escapes, such as &, <, U+2028, quotes, a backslash
    // and a newline, so the reader has to undo each of them. AdminKey stays empty because it is
    // not written and could not come back.
    LauncherConfig original{.DistServerURL = "https://x/dist?a=1&b=<2>", .InstallPath = "/home/\xE2\x80\xA8\"q\"\\",
                            .CurrentVersion = "v\n1", .AdminKey = "", .VersionFilePath = "/ver.txt", .filePath = ""};
    // Starts empty, so a match below can only come from the serialised text.
    LauncherConfig loaded;
    config::applyDocument(loaded, config::serialise(original));
    EXPECT_EQ(loaded.DistServerURL, original.DistServerURL);
    EXPECT_EQ(loaded.InstallPath, original.InstallPath);
    EXPECT_EQ(loaded.CurrentVersion, original.CurrentVersion);
    EXPECT_EQ(loaded.VersionFilePath, original.VersionFilePath);
}

TEST_F(SettingsTest, NoFileGivesDefaultsAndCreatesNothing) {
    const LauncherConfig c = config::Load();
    EXPECT_EQ(c.DistServerURL, build_info::kDistServerURL);
    EXPECT_EQ(c.InstallPath, (home_ / "Games/Tarvine").string());
    EXPECT_EQ(c.CurrentVersion, "");
    EXPECT_EQ(c.AdminKey, "");
    EXPECT_EQ(c.VersionFilePath, "");
    EXPECT_EQ(c.filePath, settingsFile().string());
    EXPECT_EQ(c.GetPlatform(), "macos");
    // Looks at the topmost directory of the settings path, which shows that no part of the path
    // was created by loading.
    EXPECT_FALSE(fs::exists(home_ / "Library"));
}

TEST_F(SettingsTest, LoadAppliesTheFileOverDefaults) {
    writeFile(settingsFile(), R"({"install_path": "/opt/t", "current_version": 7, "admin_key": "old"})");
    const LauncherConfig c = config::Load();
    EXPECT_EQ(c.DistServerURL, build_info::kDistServerURL);
    EXPECT_EQ(c.InstallPath, "/opt/t");
    // The number 7 is not text, so this member keeps its default while its neighbours apply.
    EXPECT_EQ(c.CurrentVersion, "");
    // An old admin key is still read from the file, although serialise does not write one.
    EXPECT_EQ(c.AdminKey, "old");
}

TEST_F(SettingsTest, UnreadableFileGivesDefaults) {
    // The path exists but has no file content to read; Load must fall back to defaults instead of
    // failing.
    fs::create_directories(settingsFile());  // a directory where the file should be
    const LauncherConfig c = config::Load();
    EXPECT_EQ(c.InstallPath, (home_ / "Games/Tarvine").string());
}

// A settings file the launcher cannot read whole (typically hand-edited) is
// kept beside before the first save writes a new one, so nothing in it is lost.
TEST_F(SettingsTest, FileThatCannotBeReadIsKeptBesideBeforeTheFirstSave) {
    struct Case {
        const char* name;
        std::string text;
        std::string dist;  // what the record holds after loading
    };
    const std::string builtIn = build_info::kDistServerURL;
    // The first four documents fail as a whole, so even their well-formed URL is dropped and the
    // built-in one stays. The last is valid JSON with one bad value, so its URL applies, yet it
    // still counts as not read whole because the number 12 would be lost by a save.
    const std::vector<Case> cases = {
        {"invalid UTF-8 byte", "{\n  \"dist_server_url\": \"http://h/dist\",\n  \"install_path\": \"/g\xe9mes\"\n}", builtIn},
        {"typo", "{\n  \"dist_server_url\": \"http://h/dist\"\n  \"current_version\": \"1.2\"\n}", builtIn},
        {"truncated", "{\n  \"dist_server_url\": \"http://h/dist\",\n  \"current_vers", builtIn},
        {"not an object", R"(["http://h/dist"])", builtIn},
        {"a setting of the wrong type", R"({"dist_server_url": "http://h/dist", "current_version": 12})", "http://h/dist"},
    };
    const fs::path kept = settingsFile().string() + ".unreadable";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(settingsFile(), c.text);
        // An older copy is already in place, so the test also shows that the new copy replaces it.
        writeFile(kept, "an older copy");
        config::SharedConfig shared(config::Load());
        EXPECT_EQ(shared.get().DistServerURL, c.dist);
        EXPECT_EQ(shared.get().InstallPath, (home_ / "Games/Tarvine").string());
        // This note, made by Load, is what tells the first save to keep a copy.
        EXPECT_NE(shared.get().unreadable, "");
        // Loading alone changes nothing on disk.
        EXPECT_EQ(readFile(settingsFile()), c.text);

        testing::internal::CaptureStderr();
        // The change goes through update, which also saves, so the copy has to be made before the
        // new record replaces the file.
        ASSERT_TRUE(shared.update([](LauncherConfig& r) { r.InstallPath = "/new/place"; }));
        const std::string said = testing::internal::GetCapturedStderr();
        // The message must name the copy's full path so the user can find it.
        EXPECT_NE(said.find(kept.string()), std::string::npos) << said;
        EXPECT_EQ(readFile(kept), c.text);
        EXPECT_EQ(config::Load().InstallPath, "/new/place");
        // The file now on disk was written by the launcher, so loading it again reports no
        // problem.
        EXPECT_EQ(config::Load().unreadable, "");

        // Later saves replace the new file only.
        testing::internal::CaptureStderr();
        // If the shared record still counted its file as unreadable after the first save, this one
        // would copy the newly written file over the user's original text.
        ASSERT_TRUE(shared.save());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(readFile(kept), c.text);
        fs::remove(kept);
    }
}

// The copy of an unreadable file outlives the key's move into the credential
// store, so it never holds an old key where it can be found, and it is for
// the user's eyes only whatever it holds.
TEST_F(SettingsTest, TheCopyOfAnUnreadableFileKeepsNoAdminKey) {
    struct Case {
        const char* name;
        std::string text;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"a setting of the wrong type", R"({"admin_key": "SECRET-1", "current_version": 12})",
         R"({"admin_key": "", "current_version": 12})"},
        {"broken after the key", "{\n  \"admin_key\": \"SECRET-2\",\n  \"install_path\": \"/g\" \"x\"\n}",
         "{\n  \"admin_key\": \"\",\n  \"install_path\": \"/g\" \"x\"\n}"},
        {"broken before the key", R"({"install_path": "/g",, "admin_key" : "SECRET-3"})",
         R"({"install_path": "/g",, "admin_key" : ""})"},
        {"the key's name in other letters", R"({"Admin_KEY": "SECRET-4", "a": "\u0022", "\u0061dmin_key": "SECRET-5",})",
         R"({"Admin_KEY": "", "a": "\u0022", "\u0061dmin_key": "",})"},
        {"a value with escapes", R"({"admin_key": "SE\"CRET-6\\", "current_version": null, "x": 1)",
         R"({"admin_key": "", "current_version": null, "x": 1)"},
        {"a value never closed", "{\"install_path\": \"/g\", \"admin_key\": \"SECRET-7\n}", "{\"install_path\": \"/g\", \"admin_key\": \"\""},
        {"a value without quotes", "{\"admin_key\": SECRET-8, \"install_path\": \"/g\"}",
         "{\"admin_key\": \"\", \"install_path\": \"/g\"}"},
        {"no key at all", R"({"install_path": 5})", R"({"install_path": 5})"},
    };
    const fs::path kept = settingsFile().string() + ".unreadable";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(settingsFile(), c.text);
        // Readable by everyone to begin with, so the 0600 expected of the copy cannot simply be
        // inherited from the original.
        fs::permissions(settingsFile(), fs::perms(0644));
        config::SharedConfig shared(config::Load());
        ASSERT_NE(shared.get().unreadable, "");
        // The save reports the copy on stderr; capturing keeps that out of the test output, and
        // the text is dropped.
        testing::internal::CaptureStderr();
        ASSERT_TRUE(shared.save());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(readFile(kept), c.kept);
        EXPECT_EQ(readFile(kept).find("SECRET"), std::string::npos);
        EXPECT_EQ(modeOf(kept), 0600u);
        EXPECT_EQ(readFile(settingsFile()).find("SECRET"), std::string::npos);
        // Without this, a later case that made no copy could be judged by a leftover one.
        fs::remove(kept);
    }
}

TEST_F(SettingsTest, FileReadWholeIsReplacedWithoutACopy) {
    // The first text has an unknown key and a null, the second is empty. None of these counts as a
    // loss, so no copy is due.
    for (const std::string text : {std::string(R"({"install_path": "/g", "colour": "red", "admin_key": null})"), std::string()}) {
        SCOPED_TRACE(text);
        writeFile(settingsFile(), text);
        config::SharedConfig shared(config::Load());
        ASSERT_TRUE(shared.save());
        EXPECT_FALSE(fs::exists(settingsFile().string() + ".unreadable"));
    }
}

TEST_F(SettingsTest, HomeUnsetOrEmptyMeansRelativePaths) {
    // The cast gives both list elements the type const char*; a bare nullptr beside "" would not
    // compile here.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        if (value) ::setenv("HOME", value, 1);
        else ::unsetenv("HOME");
        // There is no leading slash: joining an empty home with "/Library" would instead point at
        // the root of the disk.
        EXPECT_EQ(config::configFilePath(), "Library/Application Support/Tarvine/launcher.json");
        EXPECT_EQ(config::defaultInstallPath(), "Games/Tarvine");
    }
}

TEST_F(SettingsTest, SaveDropsUnknownKeysAndTheAdminKey) {
    writeFile(settingsFile(), R"({"install_path": "/opt/t", "colour": "red", "admin_key": "old", "version_file_path": ""})");
    const LauncherConfig c = config::Load();
    ASSERT_TRUE(c.Save());
    // The file had no server URL, so the save writes out the default that Load filled in. The
    // empty version file path counts as not set and is left out.
    EXPECT_EQ(readFile(settingsFile()), std::string("{\n  \"dist_server_url\": \"") + build_info::kDistServerURL +
                                            "\",\n  \"install_path\": \"/opt/t\",\n  \"current_version\": \"\"\n}");
}

TEST_F(SettingsTest, SaveCreatesDirectoriesAndFileWithModesLessUmask) {
    // The mask applies to the whole process, so it is restored before the first ASSERT, which
    // would leave the function on failure. With 027, directories come out as 0777 less 027 = 0750
    // and the file as 0666 less 027 = 0640.
    const mode_t previous = ::umask(027);
    LauncherConfig c = config::Load();
    const auto saved = c.Save();
    ::umask(previous);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(modeOf(home_ / "Library"), 0750u);
    EXPECT_EQ(modeOf(settingsFile().parent_path()), 0750u);
    EXPECT_EQ(modeOf(settingsFile()), 0640u);
    EXPECT_EQ(settingsDirEntries(), std::vector<std::string>{"launcher.json"});
}

TEST_F(SettingsTest, SaveKeepsTheModeOfAnExistingFile) {
    writeFile(settingsFile(), "{}");
    // Narrower than a newly created file would get under a usual mask (0666 less 022 is 0644), so
    // a save that replaces the file without carrying its mode over is caught.
    fs::permissions(settingsFile(), fs::perms::owner_read | fs::perms::owner_write);
    LauncherConfig c = config::Load();
    c.CurrentVersion = "2";
    ASSERT_TRUE(c.Save());
    EXPECT_EQ(modeOf(settingsFile()), 0600u);
    EXPECT_EQ(config::Load().CurrentVersion, "2");
}

TEST_F(SettingsTest, SaveWritesThroughASymbolicLink) {
    const fs::path real = home_ / "elsewhere/real.json";
    writeFile(real, "{}");
    fs::create_directories(settingsFile().parent_path());
    fs::create_symlink(real, settingsFile());
    LauncherConfig c = config::Load();
    c.CurrentVersion = "linked";
    ASSERT_TRUE(c.Save());
    // Renaming a new file over the settings path would replace the link itself and leave the real
    // file at "{}".
    EXPECT_TRUE(fs::is_symlink(settingsFile()));
    EXPECT_NE(readFile(real).find("\"linked\""), std::string::npos);
}

TEST_F(SettingsTest, SaveFailuresAreReported) {
    // A regular file where the first directory belongs makes creating the settings path fail.
    writeFile(home_ / "Library", "a file where a directory belongs");
    LauncherConfig c = config::Load();
    const auto saved = c.Save();
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message().find("Library"), std::string::npos) << saved.error().message();

    // A default record has an empty filePath, so there is nowhere to save to.
    LauncherConfig noPath;
    EXPECT_FALSE(noPath.Save());
}

// Readers racing with writers must always find one whole record: an in-place
// rewrite would let them see an empty or half-written file.
TEST_F(SettingsTest, ConcurrentSavesNeverExposeAPartialFile) {
    LauncherConfig a = config::Load();
    LauncherConfig b = a;
    // Different letters and lengths make a mixture of the two records equal to neither, and the
    // size makes a half-written file more likely to be caught.
    a.InstallPath = std::string(200000, 'a');
    b.InstallPath = std::string(100000, 'b');
    // Puts a whole file in place before the threads start, so the first read does not depend on a
    // writer having been quick enough.
    ASSERT_TRUE(a.Save());

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (const LauncherConfig* record : {&a, &b, &a, &b})
        writers.emplace_back([record, &stop] {
            // The writers only read their record, so two threads can share one without a lock. The
            // count bounds the work and stop ends it early.
            for (int i = 0; i < 40 && !stop; ++i) (void)record->Save();
        });
    int bad = 0;
    for (int i = 0; i < 400; ++i) {
        LauncherConfig seen;
        config::applyDocument(seen, readFile(settingsFile()));
        // A partial document applies nothing and leaves InstallPath empty, which matches neither
        // record. Failures are counted and checked after the joins, since leaving the test with
        // running threads would terminate the process.
        if (seen.InstallPath != a.InstallPath && seen.InstallPath != b.InstallPath) ++bad;
    }
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(settingsDirEntries(), std::vector<std::string>{"launcher.json"});
}

TEST_F(SettingsTest, SharedRecordSavesInTheOrderOfItsChanges) {
    auto shared = std::make_shared<config::SharedConfig>(config::Load());
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 30; ++i)
                (void)shared->update([](LauncherConfig& c) {
                    // Six threads of 30 updates must end at 180, with the empty version counting
                    // as the step to 1. Reading and writing the number have to be one step, or
                    // increments get lost; saves have to land in the same order, or the file could
                    // end on an older number such as 179.
                    c.CurrentVersion = std::to_string(c.CurrentVersion.empty() ? 1 : std::stoi(c.CurrentVersion) + 1);
                });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared->get().CurrentVersion, "180");
    EXPECT_EQ(config::Load().CurrentVersion, "180");
}

TEST_F(SettingsTest, SharedRecordModifyDoesNotSaveButSaveDoes) {
    config::SharedConfig shared(config::Load());
    shared.modify([](LauncherConfig& c) { c.InstallPath = "/changed"; });
    EXPECT_EQ(shared.get().InstallPath, "/changed");
    // No file existed before, so its absence shows that modify touched memory only.
    EXPECT_FALSE(fs::exists(settingsFile()));
    ASSERT_TRUE(shared.save());
    EXPECT_EQ(config::Load().InstallPath, "/changed");
}

}  // namespace
