// One launcher at a time writes in an install directory. A second one, in
// this process or another, is told "another launcher is updating this game"
// and changes nothing; the directory is free again as soon as the first is
// done, and also when it dies.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "download_env.hpp"

namespace {

using namespace download_env;
using testing_support::readFile;

constexpr const char* kBusy = "another launcher is updating this game";

void waitForFileSize(const fs::path& path, std::uintmax_t size) {
    for (int i = 0; i < 4000; ++i) {
        std::error_code ec;
        if (fs::file_size(path, ec) >= size && !ec) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Every file under `dir`, the launcher's own folders included: path -> bytes.
std::map<std::string, std::string> everything(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        files[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? readFile(e.path()) : "<dir>";
    return files;
}

class InstallLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A held transfer must wait for the test, not give up and try again.
        net::TimeLimits patient;
        patient.stall = std::chrono::hours(1);
        net::setTimeLimits(patient);
    }
    void TearDown() override { net::setTimeLimits(net::TimeLimits{}); }

    // Installs `version`, then publishes `next` and starts a download of it
    // that the server holds halfway. Returns the partial file's size then.
    std::size_t holdHalfway(const std::string& version, const std::string& next) {
        env.server.publish(version, buildArchive(env.dir.path(), version));
        EXPECT_TRUE(env.download());
        archive_ = buildArchive(env.dir.path(), next);
        env.server.publish(next, archive_);
        const std::size_t half = archive_.size() / 2;
        env.server.queue(FakeDistServer::Answer::stallAt(half));
        return half;
    }

    // Another launcher: settings of its own, the same install directory.
    std::unique_ptr<updater::Updater> secondLauncher() {
        config::LauncherConfig c = env.settings->get();
        c.filePath = (env.dir / "second/launcher.json").string();
        return std::make_unique<updater::Updater>(std::make_shared<config::SharedConfig>(c), nullptr);
    }

    Env env;
    std::string archive_;
};

TEST_F(InstallLockTest, WhileOneLauncherInstallsAnotherIsToldAndTouchesNothing) {
    const std::size_t half = holdHalfway("1.0", "2.0");
    core::Status first;
    std::jthread running([&] { first = env.download(); });
    // Whatever fails below, the held transfer goes on and the thread ends.
    const std::shared_ptr<void> release(nullptr, [&](void*) { env.server.releaseStalls(); });
    ASSERT_TRUE(env.server.waitForStall());
    waitForFileSize(env.partialFile("2.0"), half);
    const auto before = everything(env.installDir());
    const std::size_t requestsBefore = env.server.requests().size();

    auto other = secondLauncher();
    auto latest = other->CheckLatest();
    ASSERT_TRUE(latest && *latest);
    const std::size_t queried = env.server.requests().size();
    // What each writer said (nothing: it says nothing), and the tree after it.
    auto said = [](const auto& result) -> std::optional<std::string> {
        return result ? std::string("<done>") : result.error().message();
    };
    struct Writer {
        const char* label;
        std::function<std::optional<std::string>()> run;
    };
    const Writer writers[] = {
        {"download", [&] { return said(other->Download({}, **latest)); }},
        {"verify and repair", [&] { return said(other->Verify({}, updater::Updater::RepairOffer{**latest, {}, 0}, nullptr, nullptr)); }},
        {"completing a pending install", [&] { return said(other->CompletePendingInstall()); }},
        {"discarding", [&] {
             other->DiscardStaged();
             return std::optional<std::string>();
         }},
    };
    for (const auto& w : writers) {
        if (auto text = w.run()) {
            EXPECT_EQ(*text, kBusy) << w.label;
        }
        EXPECT_EQ(everything(env.installDir()), before) << w.label;
    }
    EXPECT_EQ(env.server.requests().size(), queried) << "the second launcher sent a request for the build";
    EXPECT_GT(queried, requestsBefore);

    env.server.releaseStalls();
    running.join();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(readFile(env.installDir() / "version.txt"), "2.0");

    // The first is done: the second may write again.
    auto verified = other->Verify({}, updater::Updater::RepairOffer{**latest, {}, 0}, nullptr, nullptr);
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(verified->filesRepaired, 0u);
}

// A launcher killed in the middle of a download (a crash, a forced quit)
// leaves no lock behind: the next one resumes its partial file.
TEST_F(InstallLockTest, ALauncherInAnotherProcessHoldsTheDirectoryUntilItDies) {
    const std::size_t half = holdHalfway("1.0", "2.0");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)env.download();  // held by the server until killed
        ::_exit(0);
    }
    std::optional<int> status;
    auto killChild = [&] {
        if (status) return;
        ::kill(child, SIGKILL);
        int raw = 0;
        status = ::waitpid(child, &raw, 0) == child ? raw : -1;
    };
    const std::shared_ptr<void> cleanup(nullptr, [&](void*) { killChild(); });
    ASSERT_TRUE(env.server.waitForStall());
    waitForFileSize(env.partialFile("2.0"), half);

    auto refused = env.download();
    const auto downloads = env.server.downloadRequests().size();
    const auto held = fs::file_size(env.partialFile("2.0"));
    killChild();
    ASSERT_TRUE(WIFSIGNALED(*status)) << "the launcher holding the directory ended before it was killed";
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kBusy);
    EXPECT_EQ(downloads, 2u) << "the refused launcher asked for the build";
    EXPECT_EQ(held, half);

    env.server.releaseStalls();
    auto resumed = env.download();
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(readFile(env.installDir() / "version.txt"), "2.0");
    EXPECT_EQ(env.server.downloadRequests().back().header("Range"), "bytes=" + std::to_string(half) + "-");
}

}  // namespace
