// The built launcher as a process: browser mode's contract, signals, the
// test-only dialog answers, start-up failures, and the real window under Xvfb.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/launcher_process.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::exitedWith;
using testing_support::kLauncherDeadlock;
using testing_support::readFile;
using testing_support::writeFile;

// The built launcher with `args`; `env` entries replace the inherited ones (an
// empty value removes the variable) and standard error goes to `stderrFile`.
class Launcher : public testing_support::LauncherProcess {
public:
    Launcher(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const fs::path& stderrFile)
        : LauncherProcess({.executable = TARVINE_LAUNCHER_EXE, .args = args, .env = env, .stderrFile = stderrFile}) {}
};

class LauncherProcessTest : public ::testing::Test {
protected:
    fs::path settingsFile() const { return home_.path() / "Library/Application Support/Tarvine/launcher.json"; }
    std::map<std::string, std::string> baseEnv() const {
        return {{"HOME", home_.path().string()}, {"TARVINE_TEST_TRACE", (home_.path() / "trace").string()}};
    }
    std::string stderrText() const { return readFile(home_.path() / "stderr"); }
    fs::path stderrFile() const { return home_.path() / "stderr"; }

    testing_support::ScratchDir home_;
};

TEST_F(LauncherProcessTest, BrowserModeServesAndSavesOnEachSignal) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        fs::remove_all(home_.path() / "Library");
        Launcher launcher({"--serve"}, baseEnv(), stderrFile());
        const auto& served = launcher.address();
        ASSERT_NE(served.port, 0);

        EXPECT_EQ(launcher.call("GetPlatform"), json({{"result", "macos"}}));
        EXPECT_EQ(launcher.call("IsDev"), json({{"result", false}}));
        EXPECT_EQ(launcher.call("SetInstallPath", R"(["/games/here"])"), json({{"result", nullptr}}));
        EXPECT_EQ(launcher.call("SetDistServerURL", "[]"),
                  json({{"error", "SetDistServerURL expects 1 argument, got 0"}}));

        launcher.signal(sig);
        EXPECT_TRUE(exitedWith(launcher.wait(), 0));
        EXPECT_EQ(stderrText(), "Ctrl+C detected. Shutting down...\n");
        EXPECT_EQ(launcher.readStdout([](const std::string&) { return false; }),
                  "http://127.0.0.1:" + std::to_string(served.port) + "/?token=" + served.token + "\n");
        const std::string saved = readFile(settingsFile());
        EXPECT_NE(saved.find("\"install_path\": \"/games/here\""), std::string::npos) << saved;
    }
}

TEST_F(LauncherProcessTest, WindowCloseEndsTheLauncherThroughTheShutdownHook) {
    writeFile(settingsFile(), R"({"install_path": "/kept", "stray": true})");
    Launcher launcher({"--serve"}, baseEnv(), stderrFile());
    const auto& served = launcher.address();
    ASSERT_NE(served.port, 0);
    EXPECT_EQ(launcher.call("WindowClose"), json({{"result", nullptr}}));
    EXPECT_TRUE(exitedWith(launcher.wait(), 0));
    EXPECT_EQ(stderrText(), "");
    const std::string saved = readFile(settingsFile());
    EXPECT_NE(saved.find("/kept"), std::string::npos);
    EXPECT_EQ(saved.find("stray"), std::string::npos) << "the shutdown hook saves the whole record";
}

TEST_F(LauncherProcessTest, DialogsAnswerFromTheTestSettingOrFailWithoutADisplay) {
    const fs::path answers = home_.path() / "answers";
    writeFile(answers, "/picked/dir\nerror: chooser exploded\n");
    auto env = baseEnv();
    env["TARVINE_TEST_DIALOG_ANSWERS"] = answers.string();
    {
        Launcher launcher({"--serve"}, env, stderrFile());
        const auto& served = launcher.address();
        ASSERT_NE(served.port, 0);
        EXPECT_EQ(launcher.call("SelectInstallPath"), json({{"result", "/picked/dir"}}));
        EXPECT_EQ(launcher.call("SelectInstallPath"), json({{"error", "chooser exploded"}}));
        EXPECT_EQ(launcher.call("SelectInstallPath"), json({{"result", ""}})) << "nothing left: cancelled";
        launcher.signal(SIGTERM);
        EXPECT_TRUE(exitedWith(launcher.wait(), 0));
    }
    const std::string requests = readFile(answers.string() + ".requests");
    const json first = json::parse(requests.substr(0, requests.find('\n')));
    EXPECT_EQ(first["kind"], "directory");
    EXPECT_EQ(first["title"], "Select Install Directory");
    EXPECT_EQ(first["canCreateDirectories"], false);

    auto headless = baseEnv();
    headless["DISPLAY"] = "";
    headless["WAYLAND_DISPLAY"] = "";
    Launcher launcher({"--serve"}, headless, stderrFile());
    const auto& served = launcher.address();
    ASSERT_NE(served.port, 0);
    const json answer = launcher.call("SelectInstallPath");
    ASSERT_TRUE(answer.contains("error")) << answer;
    EXPECT_NE(answer["error"].get<std::string>().find("no display"), std::string::npos) << answer;
    launcher.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(launcher.wait(), 0));
}

TEST_F(LauncherProcessTest, StartFailuresPrintAnErrorAndExitZero) {
    httplib::Server taken;
    const int busyPort = taken.bind_to_any_port("127.0.0.1");
    ASSERT_GT(busyPort, 0);
    auto headless = baseEnv();
    headless["DISPLAY"] = "";
    headless["WAYLAND_DISPLAY"] = "";
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"--bogus"}, baseEnv(), "Error: unknown argument \"--bogus\"; usage: tarvine-launcher [--serve [--port N]]\n"},
        {{"--serve", "--port", "99999"}, baseEnv(), "Error: invalid port \"99999\": give a number from 1 to 65535\n"},
        {{"--serve", "--port", "80x"}, baseEnv(), "Error: invalid port \"80x\": give a number from 1 to 65535\n"},
        {{"--serve", "--port"}, baseEnv(), "Error: --port needs a number\n"},
        {{"--port", "8080"}, baseEnv(), "Error: --port needs --serve\n"},
        {{"--serve", "--port", std::to_string(busyPort)}, baseEnv(),
         "Error: cannot listen on 127.0.0.1:" + std::to_string(busyPort) + "\n"},
        {{}, headless, "Error: cannot open a display: DISPLAY is not set\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Launcher launcher(c.args, c.env, stderrFile());
        EXPECT_TRUE(exitedWith(launcher.wait(), 0));
        EXPECT_EQ(stderrText(), c.error);
        EXPECT_EQ(launcher.readStdout([](const std::string&) { return false; }), "");
    }
}

TEST_F(LauncherProcessTest, WindowOpensLoadsThePageAnswersAndSavesOnSigterm) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display: run under xvfb-run (scripts/test.sh does)";

    writeFile(settingsFile(), R"({"install_path": "/from/file", "unknown_key": 1})");
    Launcher launcher({}, baseEnv(), stderrFile());
    const fs::path trace = home_.path() / "trace";
    const auto deadline = std::chrono::steady_clock::now() + kLauncherDeadlock;
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
        seen = readFile(trace);
        // The page's first calls may be answered before its load has finished.
        if (seen.find("answered GetPlatform\n") != std::string::npos && seen.find("loaded\n") != std::string::npos)
            break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(seen.find("ready\n"), std::string::npos) << seen << stderrText();
    ASSERT_NE(seen.find("loaded\n"), std::string::npos) << seen << stderrText();
    ASSERT_NE(seen.find("answered GetPlatform\n"), std::string::npos) << seen << stderrText();

    launcher.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(launcher.wait(), 0));
    EXPECT_NE(stderrText().find("Ctrl+C detected. Shutting down...\n"), std::string::npos) << stderrText();
    const std::string saved = readFile(settingsFile());
    EXPECT_NE(saved.find("/from/file"), std::string::npos);
    EXPECT_EQ(saved.find("unknown_key"), std::string::npos) << "the shutdown hook saved the record";
}

}  // namespace
