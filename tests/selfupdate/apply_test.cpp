#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "selfupdate/selfupdate.hpp"
#include "support/launcher_update_server.hpp"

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
        std::string pattern = (fs::temp_directory_path() / "tarvine-apply-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        target = dir / "launcher";
        std::ofstream(target, std::ios::binary) << "old launcher";
        fs::permissions(target, fs::perms(0755));
    }
    void TearDown() override {
        server.releaseStalls();
        fs::remove_all(dir);
    }

    core::Status apply(std::stop_token stop = {}, std::size_t maxBytes = selfupdate::kMaxExecutableBytes) {
        return selfupdate::Apply(
            stop, server.url(),
            [this](const selfupdate::Progress& p) {
                std::lock_guard lock(mutex);
                reports.push_back(p);
                if (onReport) onReport(p);
            },
            selfupdate::ApplyOptions{target.string(), key.publicKeyBase64(), maxBytes});
    }

    // Nothing was written: the old launcher alone, unchanged.
    void expectUntouched() {
        EXPECT_EQ(readFile(target), "old launcher");
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"launcher"});
    }

    fs::path dir, target;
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
        server.publish(update, key.sign(update));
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
    // The signature is asked for first, so a bad one costs no download.
    auto paths = server.requestedPaths();
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[0], "/Tarvine-Launcher-macos-update.sig");
    EXPECT_EQ(paths[1], "/Tarvine-Launcher-macos-update");
}

TEST_F(ApplyTest, AnUnsignedOrMissignedDownloadWritesNothing) {
    const std::string update = bytesOfSize(4096);
    const auto stranger = Ed25519Key::generate();
    std::string tampered = update;
    tampered[100] ^= 0x20;
    struct Case {
        const char* name;
        int status;
        std::string signature;
        std::string error;
    } cases[] = {
        {"missing", 404, "not found", "signature server returned 404"},
        {"not base64", 200, "definitely not a signature", "malformed launcher update signature"},
        {"too short", 200, "AAAA", "malformed launcher update signature"},
        {"another key", 200, stranger.sign(update), "launcher update signature does not match"},
        {"other bytes", 200, key.sign(tampered), "launcher update signature does not match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.publish(update, "");
        server.setSignature(c.status, c.signature);
        auto st = apply();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
        expectUntouched();
    }
}

TEST_F(ApplyTest, ABuildWithoutAKeyRefusesBeforeAskingAnything) {
    const std::string update = bytesOfSize(4096);
    server.publish(update, key.sign(update));
    auto st = selfupdate::Apply({}, server.url(), {}, selfupdate::ApplyOptions{target.string(), "", selfupdate::kMaxExecutableBytes});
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
        server.publish(update, key.sign(update));
        server.setExecutableAnswer(c.answer);
        auto st = apply({}, c.maxBytes);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
        expectUntouched();
    }
}

TEST_F(ApplyTest, CancelWhileReadingEndsWithTheReadErrorAndWritesNothing) {
    const std::string update = bytesOfSize(512 * 1024);
    server.publish(update, key.sign(update));
    server.setExecutableAnswer(LauncherUpdateServer::ExecutableAnswer::stallAt(64 * 1024));
    std::stop_source stop;
    onReport = [&](const selfupdate::Progress&) { stop.request_stop(); };

    auto st = apply(stop.get_token());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "context canceled");
    EXPECT_FALSE(reports.empty());
    expectUntouched();
}
