// The built launcher as a process: browser mode's contract, signals, the
// test-only dialog answers, start-up failures, and the real window under Xvfb.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/scratch_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::readFile;
using testing_support::writeFile;

// Bounds that only a hung launcher would reach.
constexpr auto kDeadlock = 60s;

class Launcher {
public:
    // `env` entries replace the inherited ones; an empty value removes the variable.
    Launcher(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const fs::path& stderrFile) {
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            const auto eq = entry.find('=');
            if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [k, v] : env) {
            if (v.empty()) merged.erase(k);
            else merged[k] = v;
        }
        std::vector<std::string> envStrings;
        for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argStrings{TARVINE_LAUNCHER_EXE};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : argStrings) argv.push_back(s.data());
        argv.push_back(nullptr);

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            const int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        stdout_ = out[0];
    }
    ~Launcher() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stdout_);
    }

    // Everything the launcher has written to stdout until `until` matches or it closes the stream.
    std::string readStdout(const std::function<bool(const std::string&)>& until) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadlock;
        while (!until(out_) && std::chrono::steady_clock::now() < deadline) {
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
            if (n <= 0) break;
            out_.append(buffer, static_cast<std::size_t>(n));
        }
        return out_;
    }
    std::string firstLine() {
        const std::string all = readStdout([](const std::string& s) { return s.find('\n') != std::string::npos; });
        return all.substr(0, all.find('\n'));
    }

    void signal(int sig) { ::kill(pid_, sig); }

    // The exit status, or nothing if the launcher did not end within the bound.
    std::optional<int> wait() {
        const auto deadline = std::chrono::steady_clock::now() + kDeadlock;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                return status;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int stdout_ = -1;
    std::string out_;
    std::optional<int> status_;
};

struct Served {
    int port = 0;
    std::string token;
};

Served parseUrl(const std::string& line) {
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))"))) return {};
    return {std::stoi(m[1]), m[2]};
}

json callOp(const Served& s, const std::string& name, const std::string& args = "[]") {
    httplib::Client c("127.0.0.1", s.port);
    c.set_read_timeout(kDeadlock);
    auto res = c.Post(("/bridge/call/" + name + "?token=" + s.token).c_str(), args, "application/json");
    if (!res) return json{{"transport", httplib::to_string(res.error())}};
    return json::parse(res->body, nullptr, false);
}

bool exitedWith(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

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
        const Served served = parseUrl(launcher.firstLine());
        ASSERT_NE(served.port, 0);

        EXPECT_EQ(callOp(served, "GetPlatform"), json({{"result", "macos"}}));
        EXPECT_EQ(callOp(served, "IsDev"), json({{"result", false}}));
        EXPECT_EQ(callOp(served, "SetInstallPath", R"(["/games/here"])"), json({{"result", nullptr}}));
        EXPECT_EQ(callOp(served, "SetDistServerURL", "[]"),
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
    const Served served = parseUrl(launcher.firstLine());
    ASSERT_NE(served.port, 0);
    EXPECT_EQ(callOp(served, "WindowClose"), json({{"result", nullptr}}));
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
        const Served served = parseUrl(launcher.firstLine());
        ASSERT_NE(served.port, 0);
        EXPECT_EQ(callOp(served, "SelectInstallPath"), json({{"result", "/picked/dir"}}));
        EXPECT_EQ(callOp(served, "SelectInstallPath"), json({{"error", "chooser exploded"}}));
        EXPECT_EQ(callOp(served, "SelectInstallPath"), json({{"result", ""}})) << "nothing left: cancelled";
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
    const Served served = parseUrl(launcher.firstLine());
    ASSERT_NE(served.port, 0);
    const json answer = callOp(served, "SelectInstallPath");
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
    const auto deadline = std::chrono::steady_clock::now() + kDeadlock;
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
