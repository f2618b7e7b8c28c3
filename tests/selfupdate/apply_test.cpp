#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "selfupdate/selfupdate.hpp"
#include "selfupdate/update_statement.hpp"
#include "support/fake_dist_server.hpp"
#include "support/launcher_update_server.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::Ed25519Key;
using testing_support::LauncherUpdateServer;

namespace {

std::string bytesOfSize(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A directory holding an installed "launcher", a server and a key.
class ApplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        target = dir / "launcher";
        std::ofstream(target, std::ios::binary) << "old launcher";
        fs::permissions(target, fs::perms(0755));
    }
    void TearDown() override { server.releaseStalls(); }

    core::Status apply(std::stop_token stop = {}, std::size_t maxBytes = selfupdate::kMaxExecutableBytes) {
        return selfupdate::Apply(
            stop, server.url(),
            [this](const selfupdate::Progress& p) {
                std::lock_guard lock(mutex);
                reports.push_back(p);
                if (onReport) onReport(p);
            },
            selfupdate::ApplyOptions{target.string(), key.publicKeyBase64(), maxBytes, currentVersion});
    }

    // Nothing was written: the old launcher alone, unchanged.
    void expectUntouched() {
        EXPECT_EQ(readFile(target), "old launcher");
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"launcher"});
    }

    testing_support::TempDir dir;
    fs::path target;
    std::string currentVersion = "27";
    LauncherUpdateServer server;
    Ed25519Key key = Ed25519Key::generate();
    std::mutex mutex;
    std::vector<selfupdate::Progress> reports;
    std::function<void(const selfupdate::Progress&)> onReport;
};

}  // namespace

TEST_F(ApplyTest, InstallsTheSignedExecutableWithProgress) {
    for (bool declareLength : {true, false}) {
        SCOPED_TRACE(declareLength ? "declared length" : "no declared length");
        reports.clear();
        const std::string update = bytesOfSize(700 * 1024) + (declareLength ? "a" : "b");
        server.publishSigned(key, update, 28);
        server.setExecutableAnswer(declareLength ? LauncherUpdateServer::ExecutableAnswer{} : LauncherUpdateServer::ExecutableAnswer::chunked());

        auto st = apply();
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(readFile(target), update);
        struct stat info {};
        ::stat(target.c_str(), &info);
        EXPECT_EQ(info.st_mode & 0777, 0755u);
        EXPECT_FALSE(fs::exists(dir / ".launcher.new"));
        EXPECT_FALSE(fs::exists(dir / ".launcher.old"));

        ASSERT_FALSE(reports.empty());
        const auto total = declareLength ? static_cast<std::int64_t>(update.size()) : -1;
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].TotalBytes, total);
            if (i) {
                EXPECT_GE(reports[i].BytesDownloaded, reports[i - 1].BytesDownloaded);
            }
            if (!declareLength) {
                EXPECT_EQ(reports[i].Percent, 0.0);
            }
        }
        EXPECT_EQ(reports.back().BytesDownloaded, static_cast<std::int64_t>(update.size()));
        if (declareLength) {
            EXPECT_DOUBLE_EQ(reports.back().Percent, 100.0);
        }
    }
    // The statement is checked first, so a bad one costs no download.
    auto paths = server.requestedPaths();
    ASSERT_EQ(paths.size(), 6u);
    EXPECT_EQ(paths[0], "/Tarvine-Launcher-macos-update.statement.sig");
    EXPECT_EQ(paths[1], "/Tarvine-Launcher-macos-update.statement");
    EXPECT_EQ(paths[2], "/Tarvine-Launcher-macos-update");
}

// A signed update statement for `bytes` as launcher `version` for `platform`.
std::string statementFor(const std::string& bytes, std::int64_t version, const std::string& platform = "macos") {
    selfupdate::UpdateStatement s{platform, version, testing_support::sha256Hex(bytes),
                                  static_cast<std::int64_t>(bytes.size())};
    return *selfupdate::canonicalBytes(s);
}

TEST_F(ApplyTest, AnUnsignedOrMissignedStatementWritesNothingAndFetchesNoExecutable) {
    const std::string update = bytesOfSize(4096);
    const auto stranger = Ed25519Key::generate();
    const std::string statement = statementFor(update, 28);
    std::string tampered = statement;
    tampered.replace(tampered.find("version 28"), 10, "version 29");
    struct Case {
        const char* name;
        int statementStatus;
        std::string statement;
        int signatureStatus;
        std::string signature;
        std::string error;
    } cases[] = {
        {"no signature", 200, statement, 404, "not found", "signature server returned 404"},
        {"no statement", 404, "not found", 200, key.sign(statement), "statement server returned 404"},
        {"not base64", 200, statement, 200, "definitely not a signature", "malformed launcher update signature"},
        {"too short", 200, statement, 200, "AAAA", "malformed launcher update signature"},
        {"another key", 200, statement, 200, stranger.sign(statement), "launcher update signature does not match"},
        {"statement changed after signing", 200, tampered, 200, key.sign(statement),
         "launcher update signature does not match"},
        {"signed but not canonical", 200, statement + "extra line\n", 200, key.sign(statement + "extra line\n"),
         "malformed launcher update statement: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.publishSigned(key, update, 28);
        server.setStatement(c.statementStatus, c.statement);
        server.setSignature(c.signatureStatus, c.signature);
        auto st = apply();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
        expectUntouched();
    }
    const auto paths = server.requestedPaths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/Tarvine-Launcher-macos-update"), 0);
}

// A compromised update host replays what the studio once signed: an older
// launcher, or one for another platform. The signature is good; the launcher
// still refuses, before the executable is fetched.
TEST_F(ApplyTest, AReplayedSignedStatementIsRefused) {
    const std::string update = bytesOfSize(4096);
    struct Case {
        const char* name;
        std::string current;
        std::string statement;
        std::string error;
    } cases[] = {
        {"older version", "27", statementFor(update, 26),
         "refusing launcher version 26: it is not newer than this launcher's version 27"},
        {"same version", "27", statementFor(update, 27),
         "refusing launcher version 27: it is not newer than this launcher's version 27"},
        {"other platform", "27", statementFor(update, 28, "windows"), "the launcher update is for windows, not macos"},
        {"development build", "dev", statementFor(update, 28),
         "launcher updates are disabled: this launcher's version \"dev\" is not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        currentVersion = c.current;
        server.publish(update, c.statement, key.sign(c.statement));
        auto st = apply();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.error);
        expectUntouched();
    }
    const auto paths = server.requestedPaths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/Tarvine-Launcher-macos-update"), 0);
}

// The statement is good; the executable served beside it is not the one it names.
TEST_F(ApplyTest, AnExecutableOtherThanTheStatedOneWritesNothing) {
    const std::string update = bytesOfSize(4096);
    std::string swapped = update;
    swapped[10] ^= 1;
    struct Case {
        const char* name;
        std::string served;
    } cases[] = {{"other bytes", swapped}, {"longer", update + "x"}, {"shorter", update.substr(1)}};
    const std::string statement = statementFor(update, 28);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.publish(c.served, statement, key.sign(statement));
        auto st = apply();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message().rfind("launcher update does not match its signed statement: expected 4096 bytes", 0),
                  0u)
            << st.error().message();
        expectUntouched();
    }
}

TEST_F(ApplyTest, ABuildWithoutAKeyRefusesBeforeAskingAnything) {
    const std::string update = bytesOfSize(4096);
    server.publishSigned(key, update, 28);
    auto st = selfupdate::Apply({}, server.url(), {},
                                selfupdate::ApplyOptions{target.string(), "", selfupdate::kMaxExecutableBytes, "27"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "launcher updates are disabled: this build carries no update signing key");
    EXPECT_TRUE(server.requestedPaths().empty());
    expectUntouched();
}

TEST_F(ApplyTest, DownloadFailuresWriteNothing) {
    using Answer = LauncherUpdateServer::ExecutableAnswer;
    const std::string update = bytesOfSize(4096);
    std::string closedPort;
    {
        LauncherUpdateServer gone;
        closedPort = gone.url();
    }
    struct Case {
        const char* name;
        Answer answer;
        std::size_t maxBytes;
        std::string error;
    } cases[] = {
        {"error status", Answer::withStatus(500), selfupdate::kMaxExecutableBytes, "download server returned 500"},
        {"unreachable", Answer::redirect(closedPort), selfupdate::kMaxExecutableBytes, "failed to download launcher update: "},
        {"declared too large", Answer{}, 1000, "launcher update is larger than the limit of 1000 bytes"},
        {"grows too large", Answer::chunked(), 1000, "launcher update is larger than the limit of 1000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.publishSigned(key, update, 28);
        server.setExecutableAnswer(c.answer);
        auto st = apply({}, c.maxBytes);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
        expectUntouched();
    }
}

TEST_F(ApplyTest, CancelWhileReadingEndsWithTheReadErrorAndWritesNothing) {
    const std::string update = bytesOfSize(512 * 1024);
    server.publishSigned(key, update, 28);
    server.setExecutableAnswer(LauncherUpdateServer::ExecutableAnswer::stallAt(64 * 1024));
    std::stop_source stop;
    onReport = [&](const selfupdate::Progress&) { stop.request_stop(); };

    auto st = apply(stop.get_token());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "context canceled");
    EXPECT_FALSE(reports.empty());
    expectUntouched();
}
