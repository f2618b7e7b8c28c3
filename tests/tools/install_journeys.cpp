// Installations as a player meets them: the built launcher in browser mode,
// the reference server, and a private nginx as the static origin (or as the
// TLS front of the whole deployment) whose access log shows every byte that
// crossed the wire.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "admin_keys.hpp"
#include "archive/zip_directory.hpp"
#include "chunks/chunker.hpp"
#include "chunks/pack_ranges.hpp"
#include "event_stream.hpp"
#include "child_process.hpp"
#include "net/test_authorities.hpp"
#include "release/check_release.hpp"
#include "nginx_origin.hpp"
#include "server_fixture.hpp"
#include "tls_front.hpp"
#include "support/fake_dist_server.hpp"
#include "support/launcher_process.hpp"
#include "support/launcher_update_server.hpp"
#include "support/test_authority.hpp"
#include "support/zip_builder.hpp"

namespace {

using namespace tools_test;
using nlohmann::json;
using testing_support::LauncherProcess;
using testing_support::ZipBuilder;
using testing_support::ZipMethod;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadlock = 120s;
const std::string kResources = "Tarvine.app/Contents/Resources/";
const std::string kExecutable = "Tarvine.app/Contents/MacOS/Tarvine";

template <class Predicate>
bool eventually(Predicate done, std::chrono::microseconds pause = 20ms) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadlock;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(pause);
    }
    return false;
}

// A build: its files by path, and the archive.
struct Build {
    std::map<std::string, std::string> files;
    std::string archive;

    // The compressed bytes of the named entries.
    std::uint64_t compressedSizeOf(const TempDir& dir, const std::set<std::string>& names) const {
        writeFile(dir / "measured.zip", archive);
        auto entries = archive::readCentralDirectory((dir / "measured.zip").string());
        EXPECT_TRUE(entries);
        std::uint64_t total = 0;
        for (const auto& e : *entries)
            if (names.contains(e.name)) total += e.compressedSize;
        return total;
    }
};

struct BuildShape {
    std::size_t files = 24;
    std::size_t fileSize = 256 * 1024;
    std::set<std::size_t> changed{};
    bool added = false;
    bool dropLast = false;
    std::string game = "#!/bin/sh\nexit 0\n";
    std::size_t perDirectory = 0;  // 0: every data file in Resources
};

std::string dataPath(const BuildShape& shape, std::size_t i) {
    if (shape.perDirectory == 0) return kResources + "data" + std::to_string(i) + ".pak";
    return kResources + "d" + std::to_string(i / shape.perDirectory) + "/data" + std::to_string(i) + ".pak";
}

Build makeBuild(const TempDir& dir, const BuildShape& shape) {
    Build build;
    ZipBuilder zip;
    zip.directory("Tarvine.app/");
    zip.unixFile(kExecutable, shape.game, 0100755);
    build.files[kExecutable] = shape.game;
    for (std::size_t i = 0; i < shape.files; ++i) {
        if (shape.dropLast && i == shape.files - 1) continue;
        const unsigned seed = static_cast<unsigned>(i) + (shape.changed.contains(i) ? 1000u : 0u);
        std::string bytes = sampleBytes(shape.fileSize, seed);
        zip.file(dataPath(shape, i), bytes, ZipMethod::Deflate);
        build.files[dataPath(shape, i)] = std::move(bytes);
    }
    if (shape.added) {
        build.files[kResources + "added.pak"] = sampleBytes(shape.fileSize, 77);
        zip.file(kResources + "added.pak", build.files[kResources + "added.pak"], ZipMethod::Deflate);
    }
    zip.write(dir / "build.zip");
    build.archive = readFile(dir / "build.zip");
    fs::remove(dir / "build.zip");
    return build;
}

// The regular files under `root`, by relative path, leaving out the
// launcher's own folder and the player's `saves`.
std::map<std::string, std::string> installedFiles(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        if (rel == ".tarvine" || rel == "saves" || rel == ".download") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out[rel] = readFile(it->path());
    }
    return out;
}

// Whether the install directory holds exactly `build`'s files, byte for byte.
::testing::AssertionResult holdsExactly(const fs::path& root, const Build& build) {
    const auto found = installedFiles(root);
    for (const auto& [path, bytes] : build.files) {
        auto it = found.find(path);
        if (it == found.end()) return ::testing::AssertionFailure() << path << " is missing";
        if (it->second != bytes) return ::testing::AssertionFailure() << path << " holds other bytes";
    }
    for (const auto& [path, bytes] : found)
        if (!build.files.contains(path)) return ::testing::AssertionFailure() << path << " does not belong to the build";
    return ::testing::AssertionSuccess();
}

// The archive bytes the origin sent, and whether each archive request was a range.
struct Transfer {
    std::uint64_t archiveBytes = 0;
    std::size_t wholeArchiveAnswers = 0;
    std::size_t indexRequests = 0;
};
Transfer transferOf(const std::vector<NginxOrigin::Served>& served) {
    Transfer t;
    for (const auto& s : served) {
        if (s.path.ends_with(".index.json")) ++t.indexRequests;
        if (!s.path.ends_with(".zip")) continue;
        t.archiveBytes += s.bytes;
        if (s.status == 200 || s.range.empty()) ++t.wholeArchiveAnswers;
    }
    return t;
}

// The launcher, its settings and events, for one home directory.
class Player {
public:
    Player(const fs::path& home, const std::string& distUrl) : home_(home), install_(home / "Games/Tarvine") {
        fs::create_directories(settingsPath().parent_path());
        writeFile(settingsPath(), json{{"dist_server_url", distUrl}, {"install_path", install_.string()},
                                       {"current_version", ""}}
                                      .dump());
    }
    const fs::path& install() const { return install_; }
    fs::path settingsPath() const { return home_ / "Library/Application Support/Tarvine/launcher.json"; }
    std::string savedVersion() const { return json::parse(readFile(settingsPath()))["current_version"]; }

    // Starts a launcher, with `env` added to its environment, and listens to its events.
    void start(const std::map<std::string, std::string>& env = {}) {
        launcher_.reset();
        events_.reset();
        LauncherProcess::Options options{
            .executable = TARVINE_LAUNCHER_EXE,
            .env = {{"HOME", home_.string()},
                    {"TARVINE_CREDENTIAL_ACCOUNT", "install-journeys-" + std::to_string(::getpid())},
                    {"DISPLAY", ""},
                    {"WAYLAND_DISPLAY", ""}}};
        for (const auto& [name, value] : env) options.env[name] = value;
        launcher_ = std::make_unique<LauncherProcess>(std::move(options));
        ASSERT_TRUE(launcher_->ready());
        const auto& a = launcher_->address();
        events_ = std::make_unique<EventStream>("http://127.0.0.1:" + std::to_string(a.port) +
                                                "/bridge/events?token=" + a.token);
    }
    json call(const std::string& name, const std::string& args = "[]") { return launcher_->call(name, args); }
    EventStream& events() { return *events_; }
    LauncherProcess& process() { return *launcher_; }
    void kill() {
        EXPECT_TRUE(testing_support::endedBySignal(launcher_->stop(SIGKILL)));
        events_.reset();
        launcher_.reset();
    }

    // Starts a download and waits for its end: the error text, or empty text.
    std::string download() {
        const json started = call("StartDownload");
        if (started.contains("error")) return "refused: " + started["error"].get<std::string>();
        auto end = events_->nextOf({"download:complete", "download:error"});
        if (!end) return "no end event";
        return end->first == "download:complete" ? "" : end->second.at(0).get<std::string>();
    }

private:
    fs::path home_;
    fs::path install_;
    std::unique_ptr<LauncherProcess> launcher_;
    std::unique_ptr<EventStream> events_;
};

class InstallJourney : public ::testing::Test {
protected:
    explicit InstallJourney(NginxOrigin::Options origin = {})
        : archives_(archivesDirOf(dir_)), origin_(dir_, archives_, origin), server_(withOrigin(dir_, origin_)),
          player_(dir_ / "home", server_.dist()) {}

    void publish(const std::string& version, const Build& build) {
        auto published = postUpload(server_.dist(), kAdminKey, multipartBody(buildForm(version, "macos", build.archive)));
        ASSERT_TRUE(published && published->head.status == 200);
    }

    fs::path staging() const { return player_.install() / ".tarvine/staging"; }
    fs::path journal() const { return player_.install() / ".tarvine/journal.json"; }

    // Staged files that are complete (the engine names unfinished ones *.part).
    std::vector<fs::path> completeStaged() const {
        std::vector<fs::path> out;
        std::error_code ignored;
        for (auto it = fs::directory_iterator(staging(), ignored); it != fs::directory_iterator(); it.increment(ignored))
            if (it->path().extension() != ".part") out.push_back(it->path());
        return out;
    }

    // These journeys follow the archive and index path (the origin holds
    // archives and indexes), as a server without the chunk store offers it.
    static distserver::ServerOptions withOrigin(const TempDir& dir, const NginxOrigin& origin) {
        auto options = indexOnly(optionsWithOrigin(dir, origin));
        options.accessLog = false;
        return options;
    }

    TempDir dir_;
    fs::path archives_;
    NginxOrigin origin_;
    RunningServer server_;
    Player player_;
};

// Ranges trickle once the test says so. nginx sends the first second's
// worth of every answer at once, so a range must be many times the rate for
// a test to act while it arrives.
class TricklingRangesJourney : public InstallJourney {
protected:
    TricklingRangesJourney() : InstallJourney({.rangeRateLimit = 64 * 1024}) {}
};

TEST_F(InstallJourney, AnUpdateFetchesOnlyTheChangedEntriesAndKeepsThePlayersFiles) {
    // The game keeps running until it is told to quit.
    const Build one = makeBuild(dir_, {.game = "#!/bin/sh\nexec sleep 60\n"});
    publish("1.0.0", one);
    ASSERT_NO_FATAL_FAILURE(player_.start());
    ASSERT_EQ(player_.download(), "");
    EXPECT_TRUE(holdsExactly(player_.install(), one));
    fs::create_directories(player_.install() / "saves");
    writeFile(player_.install() / "saves/slot.sav", "mine");
    writeFile(player_.install() / "Tarvine.app/Contents/Resources/mod.lua", "a player's mod");

    const Build two = makeBuild(dir_, {.changed = {3, 11, 17}, .added = true, .dropLast = true,
                                       .game = "#!/bin/sh\nexec sleep 60\n"});
    publish("2.0.0", two);

    // Files are never replaced under a running game.
    ASSERT_EQ(player_.call("LaunchGame"), (json{{"result", nullptr}}));
    ASSERT_TRUE(player_.events().next("game:started"));
    EXPECT_EQ(player_.call("StartDownload"), (json{{"error", "close the game before updating"}}));
    ASSERT_EQ(player_.call("ExitGame"), (json{{"result", nullptr}}));
    ASSERT_TRUE(player_.events().next("game:exited"));
    EXPECT_EQ(player_.savedVersion(), "1.0.0");

    origin_.clearLog();
    ASSERT_EQ(player_.download(), "");

    const std::uint64_t changed = two.compressedSizeOf(
        dir_, {kResources + "data3.pak", kResources + "data11.pak", kResources + "data17.pak", kResources + "added.pak"});
    const Transfer t = transferOf(origin_.served());
    EXPECT_EQ(t.wholeArchiveAnswers, 0u) << "every archive request is a single range";
    EXPECT_GE(t.archiveBytes, changed);
    EXPECT_LE(t.archiveBytes, changed * 105 / 100);
    EXPECT_EQ(t.indexRequests, 1u);

    EXPECT_EQ(player_.savedVersion(), "2.0.0");
    EXPECT_FALSE(fs::exists(player_.install() / (kResources + "data23.pak"))) << "the removed file is gone";
    EXPECT_EQ(readFile(player_.install() / "saves/slot.sav"), "mine");
    EXPECT_EQ(readFile(player_.install() / (kResources + "mod.lua")), "a player's mod");
    fs::remove(player_.install() / (kResources + "mod.lua"));
    EXPECT_TRUE(holdsExactly(player_.install(), two));
    EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(TricklingRangesJourney, AKilledRangeFetchKeepsWhatIsStagedForTheNextStart) {
    // Four ranges; after a second or so the first file of each is staged,
    // with half a minute of the rest behind them.
    const BuildShape shape{.files = 60, .fileSize = 128 * 1024};
    const Build one = makeBuild(dir_, shape);
    publish("1.0.0", one);
    origin_.throttleRanges();
    ASSERT_NO_FATAL_FAILURE(player_.start());
    ASSERT_EQ(player_.call("StartDownload"), (json{{"result", nullptr}}));
    ASSERT_TRUE(eventually([&] { return completeStaged().size() >= 4; }, 1ms)) << "nothing was staged";
    player_.kill();
    origin_.throttleRanges(false);
    // What the killed launcher was sent is logged once nginx has seen its connections close.
    ASSERT_TRUE(origin_.waitIdle());

    const std::size_t kept = completeStaged().size();
    std::uint64_t keptBytes = 0;
    for (const auto& file : completeStaged()) keptBytes += fs::file_size(file);
    ASSERT_LT(kept, shape.files) << "the whole build was staged before the kill";
    EXPECT_FALSE(fs::exists(player_.install() / "Tarvine.app")) << "nothing is visible before the commit";
    EXPECT_EQ(player_.savedVersion(), "");

    origin_.clearLog();
    ASSERT_NO_FATAL_FAILURE(player_.start());
    ASSERT_EQ(player_.download(), "");
    EXPECT_TRUE(holdsExactly(player_.install(), one));
    EXPECT_EQ(player_.savedVersion(), "1.0.0");

    const Transfer rest = transferOf(origin_.served());
    EXPECT_EQ(rest.wholeArchiveAnswers, 0u);
    // Random bytes do not shrink: each kept file stands for at least its size in the archive.
    EXPECT_LE(rest.archiveBytes, one.archive.size() - keptBytes) << "kept files were fetched again";
    EXPECT_GT(rest.archiveBytes, 0u);
}

TEST_F(InstallJourney, ACommitCutByAKillIsCompletedByTheNextStartAndPlayWaitsForIt) {
    // Many small files in many directories, so that the commit lasts long enough to be caught.
    BuildShape shape{.files = 6000, .fileSize = 64, .perDirectory = 100};
    const Build one = makeBuild(dir_, shape);
    publish("1.0.0", one);
    ASSERT_NO_FATAL_FAILURE(player_.start());
    ASSERT_EQ(player_.download(), "");
    ASSERT_TRUE(holdsExactly(player_.install(), one));

    shape.changed.clear();
    for (std::size_t i = 0; i < shape.files; i += 2) shape.changed.insert(i);
    shape.dropLast = true;
    const Build two = makeBuild(dir_, shape);
    publish("2.0.0", two);

    ASSERT_EQ(player_.call("StartDownload"), (json{{"result", nullptr}}));
    ASSERT_TRUE(eventually([&] { return fs::exists(journal()); }, 200us)) << "the commit was never seen";
    EXPECT_EQ(player_.call("LaunchGame"),
              (json{{"error", "the game is being updated: try again when the update has finished"}}));
    player_.kill();
    ASSERT_TRUE(fs::exists(journal())) << "the commit ended before the kill";
    EXPECT_EQ(player_.savedVersion(), "1.0.0");

    ASSERT_NO_FATAL_FAILURE(player_.start());
    EXPECT_EQ(player_.call("GetInstallInfo")["result"]["currentVersion"], "2.0.0");
    EXPECT_TRUE(holdsExactly(player_.install(), two));
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(player_.call("LaunchGame"), (json{{"result", nullptr}}));
    EXPECT_TRUE(player_.events().next("game:started"));
}

TEST_F(TricklingRangesJourney, ADiskThatFillsWhileStagingLeavesTheOldBuildPlayable) {
    fs::create_directories(player_.install());
    // A real full file system: a small tmpfs as the install directory.
    if (::mount("tarvine-journey", player_.install().c_str(), "tmpfs", 0, "size=16m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        fs::path dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{player_.install()};

    BuildShape shape{.files = 64, .fileSize = 32 * 1024};
    const Build one = makeBuild(dir_, shape);
    publish("1.0.0", one);
    ASSERT_NO_FATAL_FAILURE(player_.start());
    ASSERT_EQ(player_.download(), "");

    // Half the build changes: one range, whose first files arrive in the
    // opening burst and the rest some fifteen seconds behind. It fits the
    // free space when the update begins; a filler takes the rest while it stages.
    for (std::size_t i = 0; i < shape.files / 2; ++i) shape.changed.insert(i);
    const Build two = makeBuild(dir_, shape);
    publish("2.0.0", two);
    origin_.throttleRanges();
    ASSERT_EQ(player_.call("StartDownload"), (json{{"result", nullptr}}));
    std::string early;
    ASSERT_TRUE(eventually([&] {
        if (auto end = player_.events().nextOf({"download:complete", "download:error"}, 0s)) early = end->second.dump();
        return !early.empty() || !completeStaged().empty();
    }, 1ms)) << "nothing was staged";
    ASSERT_EQ(early, "") << "the download ended before anything was staged";
    {
        std::ofstream filler(player_.install() / "saves.bin", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    auto end = player_.events().nextOf({"download:complete", "download:error"});
    ASSERT_TRUE(end);
    EXPECT_EQ(end->first, "download:error");
    EXPECT_NE(end->second.at(0).get<std::string>().find("No space left on device"), std::string::npos) << end->second;
    fs::remove(player_.install() / "saves.bin");

    EXPECT_TRUE(holdsExactly(player_.install(), one));
    EXPECT_EQ(player_.savedVersion(), "1.0.0");
    EXPECT_TRUE(completeStaged().empty()) << "a failed installation removes what it staged";
    EXPECT_EQ(player_.call("LaunchGame"), (json{{"result", nullptr}}));
    EXPECT_TRUE(player_.events().next("game:started"));
    EXPECT_TRUE(player_.events().next("game:exited"));
}

// The deployment of docs/deployment.md: nginx ends TLS with a certificate from a
// throwaway authority that only the processes given it trust, hands the API
// to the reference server and serves archives, indexes and launcher files
// itself, under the limits of scripts/nginx/tarvine-dist.conf.
TEST(TlsDeploymentJourney, APlayerInstallsOverTlsAndEveryDownloadedByteIsAStaticFile) {
    TempDir dir;
    const testing_support::TestAuthority tls(dir / "tls");
    // This process's own requests (nginx's readiness, the limits below).
    const testing_support::TrustedAuthority trusted(tls);

    const int port = freeLoopbackPort();
    const std::string site = "https://127.0.0.1:" + std::to_string(port);
    auto options = serverOptions(dir);
    options.downloadBase = site + "/dist/files";
    options.maxConnectionsPerAddress = 0;  // every connection comes from nginx
    options.accessLog = false;
    RunningServer server(options);
    fs::create_directories(dir / "launcher-files");
    const std::string launcherVersion = R"({"version": "28"})";
    writeFile(dir / "launcher-files/launcher-version.json", launcherVersion);
    TlsFront front(dir, {.port = port,
                         .distServer = server.address().substr(std::string_view("http://").size()),
                         .staticTree = staticTreeOf(dir),
                         .launcherDir = dir / "launcher-files",
                         .certificate = tls.server()});

    // A build larger than nginx's default body limit, so a missing upload limit shows.
    const Build build = makeBuild(dir, {});
    ASSERT_GT(build.archive.size(), 2u << 20);
    writeFile(dir / "build.zip", build.archive);

    // Without the authority nothing reaches nginx's HTTP layer: a request
    // over plain http to this port would be logged as its 400.
    const std::string caNone = "TARVINE_TEST_CA_FILE=";
    const std::string caGiven = "TARVINE_TEST_CA_FILE=" + tls.caFile().string();
    for (const std::string& ca : {caNone, caGiven}) {
        SCOPED_TRACE(ca);
        const RunResult published =
            runProgram({PUBLISH_EXE, "--server", site + "/dist", "--platform", "macos", "--version", "1.0.0",
                        (dir / "build.zip").string()},
                       {}, {ca, "TARVINE_ADMIN_KEY=" + std::string(kAdminKey), "HOME=" + (dir / "publisher").string()});
        if (ca == caNone) {
            EXPECT_EQ(published.status, 1);
            EXPECT_NE(published.err.find("SSL certificate problem"), std::string::npos) << published.err;
            EXPECT_TRUE(front.served().empty());
            EXPECT_FALSE(server.store().latest("macos"));
        } else {
            ASSERT_EQ(published.status, 0) << published.err;
        }
    }
    // The form upload of servers without resumable uploads, chunked as the
    // launcher sends it, passes too (for another platform, so that the
    // player's latest build stays).
    const auto formUpload =
        postUpload(site + "/dist", kAdminKey, multipartBody(buildForm("1.0.0", "windows", build.archive)));
    ASSERT_TRUE(formUpload) << formUpload.error().message();
    EXPECT_EQ(formUpload->head.status, 200) << formUpload->body;
    // Both uploads streamed through nginx to the reference server: the
    // publishing command sent the build's chunks as one pack, the form the
    // whole archive. nginx logs a request once it has finished with it, which
    // can be after the client has its answer: wait for every line before the
    // log is cleared.
    std::uint64_t packs = 0;
    for (const auto& entry : fs::directory_iterator(dir / "data" / "packs")) packs += entry.file_size();
    ASSERT_GT(packs, 0u);
    std::uint64_t resumable = 0;
    std::uint64_t form = 0;
    bool manifestPublished = false;
    eventually([&] {
        resumable = form = 0;
        for (const auto& s : front.served()) {
            if (s.method == "PATCH" && s.status == 204) resumable += s.requestBytes;
            if (s.method == "POST" && s.path == "/dist/api/v1/builds/upload" && s.status == 200) form += s.requestBytes;
            if (s.method == "POST" && s.path == "/dist/api/v1/builds/publish-manifest" && s.status == 200)
                manifestPublished = true;
        }
        return resumable >= packs && form >= build.archive.size() && manifestPublished;
    });
    for (const auto& s : front.served()) {
        EXPECT_TRUE(s.proxied) << s.method << " " << s.path;
        EXPECT_TRUE(s.path.starts_with("/dist/api/v1/builds/upload") || s.path == "/dist/api/v1/chunks/query" ||
                    s.path == "/dist/api/v1/builds/publish-manifest")
            << s.path;
    }
    EXPECT_GE(resumable, packs);
    EXPECT_GE(form, build.archive.size());
    EXPECT_TRUE(manifestPublished);
    front.clearLog();

    Player player(dir / "home", site + "/dist");
    // A launcher that does not trust the authority refuses the server, and
    // asks nothing of it over plain http instead.
    ASSERT_NO_FATAL_FAILURE(player.start({{"TARVINE_TEST_CA_FILE", ""}}));
    const json refused = player.call("CheckForUpdate");
    ASSERT_TRUE(refused.contains("error")) << refused;
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("failed to check for updates: SSL certificate problem"))
        << refused;
    EXPECT_NE(player.download().find("SSL certificate problem"), std::string::npos);
    EXPECT_TRUE(front.served().empty());
    EXPECT_EQ(player.savedVersion(), "");

    ASSERT_NO_FATAL_FAILURE(player.start({{"TARVINE_TEST_CA_FILE", tls.caFile().string()}}));
    const json check = player.call("CheckForUpdate");
    EXPECT_EQ(check["result"]["available"], true) << check;
    EXPECT_EQ(check["result"]["latestVersion"], "1.0.0") << check;
    ASSERT_EQ(player.download(), "");
    EXPECT_TRUE(holdsExactly(player.install(), build));
    EXPECT_EQ(player.savedVersion(), "1.0.0");

    // The reference server answered only small JSON and redirects; the
    // manifest and every chunk came from files nginx sent itself. A fresh
    // install needs every chunk, and the pack holds just this build's.
    // The last answers may be logged a moment after the launcher has them.
    eventually([&] {
        std::uint64_t packBytes = 0;
        for (const auto& s : front.served())
            if (!s.proxied && s.path.ends_with(".pack")) packBytes += s.bytes;
        return packBytes >= packs;
    });
    std::uint64_t packBytes = 0;
    std::size_t manifestAnswers = 0;
    for (const auto& s : front.served()) {
        SCOPED_TRACE(s.method + " " + s.path);
        EXPECT_LT(s.status, 400);
        if (s.proxied) {
            EXPECT_TRUE(s.path.starts_with("/dist/api/"));
            EXPECT_LT(s.bytes, 4096u);
            continue;
        }
        ASSERT_TRUE(s.path.starts_with("/dist/files/"));
        const fs::path file = filesDirOf(dir) / s.path.substr(std::string_view("/dist/files/").size());
        ASSERT_TRUE(fs::exists(file));
        if (s.path.ends_with(".manifest")) {
            ++manifestAnswers;
            EXPECT_EQ(s.bytes, fs::file_size(file));
        } else {
            EXPECT_TRUE(s.path.ends_with(".pack"));
            packBytes += s.bytes;
        }
    }
    EXPECT_GE(manifestAnswers, 1u);
    EXPECT_EQ(packBytes, packs);

    // The launcher's own files are static too.
    front.clearLog();
    const auto version = get(site + "/launcher/launcher-version.json");
    EXPECT_EQ(version.head.status, 200);
    EXPECT_EQ(version.body, launcherVersion);

    // The limits: a head over 16 KiB and a body where none belongs never
    // reach the server; a flood of API requests is cut short while the
    // files stay available.
    const auto oversizeHead = get(site + "/dist/api/v1/builds/latest?platform=macos", {{"X-Filler", std::string(20 * 1024, 'x')}});
    EXPECT_EQ(oversizeHead.head.status, 400);
    const std::string body(64 * 1024, 'x');
    net::Request post;
    post.url = site + "/dist/api/v1/builds/latest?platform=macos";
    post.body = bodyFrom(body);
    post.bodySize = static_cast<std::int64_t>(body.size());
    const auto bodyWhereNoneBelongs = net::fetch(post);
    ASSERT_TRUE(bodyWhereNoneBelongs) << bodyWhereNoneBelongs.error().message();
    EXPECT_EQ(bodyWhereNoneBelongs->head.status, 413);
    std::optional<net::BufferedResponse> limited;
    for (int i = 0; i < 100 && !limited; ++i)
        if (auto answer = get(site + "/dist/api/v1/builds/latest?platform=macos"); answer.head.status == 429)
            limited = std::move(answer);
    ASSERT_TRUE(limited) << "the API has no request limit";
    // Without a time to wait the launcher would give up at once.
    EXPECT_TRUE(limited->head.header("retry-after"));
    for (const auto& entry : fs::directory_iterator(archivesDirOf(dir))) {
        if (!entry.path().string().ends_with(".index.json")) continue;
        EXPECT_EQ(get(site + "/dist/files/" + entry.path().filename().string()).head.status, 200);
    }
    for (const auto& s : front.served()) {
        SCOPED_TRACE(s.method + " " + s.path + " " + std::to_string(s.status));
        EXPECT_EQ(s.proxied, s.status == 200 && s.path.starts_with("/dist/api/"));
    }
}

// A server that speaks only the first version of the API: no index.
TEST(InstallJourneyWithoutIndex, AnUpdateIsStillAllOrNothing) {
    TempDir dir;
    testing_support::FakeDistServer server;
    Player player(dir / "home", server.url());
    const Build one = makeBuild(dir, {.files = 8});
    server.publish("1.0.0", one.archive);
    ASSERT_NO_FATAL_FAILURE(player.start());
    ASSERT_EQ(player.download(), "");
    ASSERT_TRUE(holdsExactly(player.install(), one));
    fs::create_directories(player.install() / "saves");
    writeFile(player.install() / "saves/slot.sav", "mine");

    const Build two = makeBuild(dir, {.files = 8, .changed = {2}, .added = true, .dropLast = true});
    server.publish("2.0.0", two.archive);
    // A damaged transfer installs nothing.
    server.queue(testing_support::FakeDistServer::Answer::corrupt(two.archive.size() / 2));
    EXPECT_NE(player.download(), "");
    EXPECT_TRUE(holdsExactly(player.install(), one));
    EXPECT_EQ(player.savedVersion(), "1.0.0");

    ASSERT_EQ(player.download(), "");
    EXPECT_TRUE(holdsExactly(player.install(), two));
    EXPECT_FALSE(fs::exists(player.install() / (kResources + "data7.pak")));
    EXPECT_EQ(readFile(player.install() / "saves/slot.sav"), "mine");
    EXPECT_EQ(player.savedVersion(), "2.0.0");
    EXPECT_TRUE(fs::exists(player.install() / ".tarvine/record.json"));
    EXPECT_FALSE(fs::exists(player.install() / ".download"));
    for (const auto& request : server.downloadRequests()) EXPECT_FALSE(request.hasHeader("Range"));
}

// A build whose files are given whole.
Build buildOf(const TempDir& dir, const std::map<std::string, std::string>& files) {
    Build build{files, {}};
    ZipBuilder zip;
    zip.directory("Tarvine.app/");
    for (const auto& [path, bytes] : files) {
        if (path == kExecutable) zip.unixFile(path, bytes, 0100755);
        else zip.file(path, bytes, ZipMethod::Deflate);
    }
    zip.write(dir / "build.zip");
    build.archive = readFile(dir / "build.zip");
    return build;
}

// The bytes of the packs nginx sent since its log was last cleared.
std::uint64_t packBytesServed(const TlsFront& front) {
    std::uint64_t bytes = 0;
    for (const auto& s : front.served())
        if (s.path.ends_with(".pack")) bytes += s.bytes;
    return bytes;
}

// A studio publishes with the publishing command, which sends only the chunks
// the server lacks, then stops the server: nginx serving the static tree alone
// installs, patches inside a large file and repairs it, moving little more
// than the changed bytes each time.
TEST(StaticTreeJourney, APlayerInstallsPatchesAndRepairsWithOnlyNginxServing) {
    TempDir dir;
    const testing_support::TestAuthority tls(dir / "tls");
    const testing_support::TrustedAuthority trusted(tls);

    const std::string pack = kResources + "world.pak";
    const std::size_t packSize = 8 << 20;
    std::map<std::string, std::string> files{{kExecutable, "#!/bin/sh\nexit 0\n"},
                                             {pack, sampleBytes(packSize, 5)},
                                             {kResources + "Version.txt", "1.0.0\n"}};
    const Build one = buildOf(dir, files);
    // 2.0.0 rewrites four 16 KiB regions of the large file and inserts 4 KiB near its start.
    std::string changed = files[pack];
    for (std::size_t i = 0; i < 4; ++i) changed.replace(i * (2 << 20) + (1 << 20), 16384, sampleBytes(16384, 100 + i));
    changed.insert(65536, sampleBytes(4096, 99));
    files[pack] = changed;
    files[kResources + "Version.txt"] = "2.0.0\n";
    const std::uint64_t changedBytes = 4 * 16384 + 4096;

    auto publish = [&](const std::string& version, const Build& build) {
        RunningServer server(serverOptions(dir));
        writeFile(dir / "publish.zip", build.archive);
        const RunResult published =
            runProgram({PUBLISH_EXE, "--server", server.dist(), "--platform", "macos", "--version", version,
                        (dir / "publish.zip").string()},
                       {}, {"TARVINE_ADMIN_KEY=" + std::string(kAdminKey), "HOME=" + (dir / "publisher").string()});
        ASSERT_EQ(published.status, 0) << published.err;
        EXPECT_NE((published.out + published.err).find("chunks new"), std::string::npos) << published.out;
    };
    ASSERT_NO_FATAL_FAILURE(publish("1.0.0", one));

    fs::create_directories(dir / "launcher-files");
    TlsFront front(dir, {.port = 0,
                         .distServer = "",
                         .staticTree = staticTreeOf(dir),
                         .launcherDir = dir / "launcher-files",
                         .certificate = tls.server(),
                         .site = "tarvine-static.conf"});
    Player player(dir / "home", front.url() + "/dist");
    ASSERT_NO_FATAL_FAILURE(player.start({{"TARVINE_TEST_CA_FILE", tls.caFile().string()}}));

    // A fresh install fetches every chunk once.
    ASSERT_EQ(player.download(), "");
    EXPECT_TRUE(holdsExactly(player.install(), one));
    EXPECT_TRUE(eventually([&] { return packBytesServed(front) > 0; }));

    // The patch: the server runs only to publish.
    const Build two = buildOf(dir, files);
    ASSERT_NO_FATAL_FAILURE(publish("2.0.0", two));
    front.clearLog();
    const json offer = player.call("CheckForUpdate");
    ASSERT_TRUE(offer.contains("result")) << offer;
    EXPECT_EQ(offer["result"]["available"], true);
    const auto announced = offer["result"]["downloadSize"].get<std::uint64_t>();
    ASSERT_EQ(player.download(), "");
    EXPECT_TRUE(holdsExactly(player.install(), two));
    EXPECT_EQ(player.savedVersion(), "2.0.0");
    EXPECT_TRUE(eventually([&] { return packBytesServed(front) >= announced; }));
    const std::uint64_t patched = packBytesServed(front);
    EXPECT_EQ(patched, announced);
    EXPECT_GE(patched, changedBytes);
    // Each changed region costs the chunks around it, never the file.
    EXPECT_LT(patched, packSize / 16) << patched << " bytes for " << changedBytes << " changed";
    std::cout << "[ measure ] patch from the static tree: " << patched << " pack bytes for " << changedBytes
              << " changed bytes\n";
    // The manifest came as a patch from the installed build's.
    std::uint64_t patchBytes = 0;
    for (const auto& s : front.served()) {
        EXPECT_FALSE(s.path.ends_with(".manifest")) << "the whole manifest was fetched";
        if (s.path.ends_with(".manifest-patch") && s.status == 200) patchBytes += s.bytes;
    }
    EXPECT_GT(patchBytes, 0u);
    std::cout << "[ measure ] manifest patch from the static tree: " << patchBytes << " bytes\n";

    // Repair: a damaged stretch of the large file comes back as its chunks alone.
    {
        std::string damaged = readFile(player.install() / pack);
        damaged.replace(3 << 20, 1000, std::string(1000, 'x'));
        writeFile(player.install() / pack, damaged);
    }
    front.clearLog();
    const json verify = player.call("VerifyGame");
    ASSERT_FALSE(verify.contains("error")) << verify;
    const auto done = player.events().nextOf({"verify:complete", "verify:error"});
    ASSERT_TRUE(done);
    ASSERT_EQ(done->first, "verify:complete") << done->second;
    EXPECT_EQ(done->second.at(0)["filesRepaired"], 1);
    EXPECT_TRUE(holdsExactly(player.install(), two));
    EXPECT_TRUE(eventually([&] { return packBytesServed(front) > 0; }));
    // The damage spans at most two chunks; a merged range may carry the gap
    // between them.
    EXPECT_LE(packBytesServed(front), 2 * chunks::kChunking.maxSize + chunks::kRangeMergeGap);
    std::cout << "[ measure ] repair from the static tree: " << packBytesServed(front) << " pack bytes for 1000 damaged\n";

    // Nothing was ever asked of a server: every answer was a file of the tree.
    for (const auto& s : front.served()) EXPECT_FALSE(s.proxied) << s.path;
}

// A studio signs every release and ships to a beta channel first: live
// launchers see a beta build only once it is promoted (and fetch it by
// delta), go back to the older build when it is rolled back (a fresh
// statement), refuse an older statement replayed by the server, and cannot
// enter a private channel without its code.
TEST(ChannelJourney, PromotionAndRollbackReachLiveLaunchersSignedAndAReplayIsRefused) {
    TempDir dir;
    const testing_support::Ed25519Key studio = testing_support::Ed25519Key::generate();
    writeFile(dir / "release-key.pem", studio.privateKeyPem());
    writeFile(dir / "channels", "beta\nvip private " + distserver::AdminKeys::hashLine("vip-code") + "\n");
    auto options = serverOptions(dir);
    options.channelsFile = dir / "channels";
    options.port = freeLoopbackPort();  // the same address after the restart below
    auto server = std::make_unique<RunningServer>(options);

    auto publishTool = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{PUBLISH_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult r = runProgram(argv, {}, {"TARVINE_ADMIN_KEY=" + std::string(kAdminKey),
                                                  "HOME=" + (dir / "publisher").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    };
    const std::string pack = kResources + "world.pak";
    std::map<std::string, std::string> files{{kExecutable, "#!/bin/sh\nexit 0\n"}, {pack, sampleBytes(4 << 20, 8)}};
    const Build one = buildOf(dir, files);
    files[pack].replace(1 << 20, 8192, sampleBytes(8192, 9));
    const Build two = buildOf(dir, files);
    auto publish = [&](const std::string& version, const Build& build, const std::string& channel) {
        writeFile(dir / "publish.zip", build.archive);
        publishTool({"--server", server->dist(), "--platform", "macos", "--version", version, "--channel", channel,
                     "--sign-key", (dir / "release-key.pem").string(), (dir / "publish.zip").string()});
    };
    publish("1.0.0", one, "live");
    const std::string firstLive = readFile(dir / "data" / "manifest.json");

    Player player(dir / "home", server->dist());
    ASSERT_NO_FATAL_FAILURE(player.start({{"TARVINE_RELEASE_PUBLIC_KEYS", studio.publicKeyBase64()}}));
    ASSERT_EQ(player.download(), "");
    ASSERT_TRUE(holdsExactly(player.install(), one));

    // On beta only: live launchers are not offered it.
    publish("1.1.0", two, "beta");
    json check = player.call("CheckForUpdate");
    ASSERT_TRUE(check.contains("result")) << check;
    EXPECT_EQ(check["result"]["available"], false) << check;
    EXPECT_EQ(check["result"]["latestVersion"], "1.0.0");

    // A private channel without its code is refused, and the launcher stays on live.
    const json joined = player.call("SetChannel", R"(["vip", ""])");
    ASSERT_TRUE(joined.contains("error")) << joined;
    EXPECT_NE(joined["error"].get<std::string>().find("this channel needs an access code"), std::string::npos)
        << joined;
    EXPECT_EQ(player.call("GetChannels")["result"]["current"], "live");

    // Promoted: live launchers update, by delta.
    publishTool({"promote", "--server", server->dist(), "--platform", "macos", "--version", "1.1.0", "--from", "beta",
                 "--to", "live", "--sign-key", (dir / "release-key.pem").string()});
    check = player.call("CheckForUpdate");
    ASSERT_TRUE(check.contains("result")) << check;
    EXPECT_EQ(check["result"]["available"], true) << check;
    EXPECT_EQ(check["result"]["latestVersion"], "1.1.0");
    EXPECT_LT(check["result"]["downloadSize"].get<std::int64_t>(), 256 * 1024) << check;
    ASSERT_EQ(player.download(), "");
    EXPECT_TRUE(holdsExactly(player.install(), two));

    // Rolled back: the older build is offered as the newest release, signed afresh.
    publishTool({"rollback", "--server", server->dist(), "--platform", "macos", "--channel", "live", "--to", "1.0.0",
                 "--sign-key", (dir / "release-key.pem").string()});
    check = player.call("CheckForUpdate");
    ASSERT_TRUE(check.contains("result")) << check;
    EXPECT_EQ(check["result"]["available"], true) << check;
    EXPECT_EQ(check["result"]["latestVersion"], "1.0.0");
    EXPECT_EQ(check["result"]["refused"], "") << check;
    ASSERT_EQ(player.download(), "");
    EXPECT_TRUE(holdsExactly(player.install(), one));
    EXPECT_EQ(player.savedVersion(), "1.0.0");

    // The server answers with the first statement of 1.0.0 again, older than
    // the rollback's: the launcher refuses it and keeps what it has.
    server.reset();
    writeFile(dir / "data" / "manifest.json", firstLive);
    server = std::make_unique<RunningServer>(options);
    const json replayed = player.call("CheckForUpdate");
    ASSERT_TRUE(replayed.contains("result")) << replayed;
    EXPECT_EQ(replayed["result"]["refused"], release::kOlderReleaseText) << replayed;
    EXPECT_EQ(replayed["result"]["available"], false) << replayed;
    EXPECT_NE(player.download(), "");
    EXPECT_TRUE(holdsExactly(player.install(), one));
}

}  // namespace
