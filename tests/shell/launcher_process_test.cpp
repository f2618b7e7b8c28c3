// The built launcher as a process: browser mode's contract, signals, the
// test-only dialog answers, start-up failures, and the real window under Xvfb.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/launcher_process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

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

// Every test gets its own home directory, so settings, trace and standard error never mix between
// tests. The launchers inside one test do share these paths, which matters wherever a test starts
// more than one.
class LauncherProcessTest : public ::testing::Test {
protected:
    fs::path settingsFile() const { return home_.path() / "Library/Application Support/Tarvine/launcher.json"; }
    std::map<std::string, std::string> baseEnv() const {
        return {{"HOME", home_.path().string()}, {"TARVINE_TEST_TRACE", (home_.path() / "trace").string()}};
    }
    // Tests compare this text as a whole, also after several launches in a row, so it must hold
    // the output of the latest launcher only.
    std::string stderrText() const { return readFile(home_.path() / "stderr"); }
    fs::path stderrFile() const { return home_.path() / "stderr"; }

    testing_support::TempDir home_;
};

TEST_F(LauncherProcessTest, BrowserModeServesAndSavesOnEachSignal) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        // The settings saved in the SIGTERM round would otherwise satisfy the check in the SIGINT
        // round, even if nothing had been saved then.
        fs::remove_all(home_.path() / "Library");
        Launcher launcher({"--serve"}, baseEnv(), stderrFile());
        const auto& served = launcher.address();
        ASSERT_NE(served.port, 0);

        EXPECT_EQ(launcher.call("GetPlatform"), json({{"result", "macos"}}));
        EXPECT_EQ(launcher.call("IsDev"), json({{"result", false}}));
        EXPECT_EQ(launcher.call("SetInstallPath", R"(["/games/here"])"), json({{"result", nullptr}}));
        // The second argument of call is the JSON array of bridge arguments, so "[]" reaches the
        // launcher as a call with none and is answered with an error, not a dropped connection.
        EXPECT_EQ(launcher.call("SetDistServerURL", "[]"),
                  json({{"error", "SetDistServerURL expects 1 argument, got 0"}}));

        launcher.signal(sig);
        EXPECT_TRUE(exitedWith(launcher.wait(), 0));
        EXPECT_EQ(stderrText(), "Ctrl+C detected. Shutting down...\n");
        // A predicate that is never satisfied makes this read everything the launcher printed. The
        // comparison therefore also proves that the address line is the only thing on standard
        // output.
        EXPECT_EQ(launcher.readStdout([](const std::string&) { return false; }),
                  "http://127.0.0.1:" + std::to_string(served.port) + "/?token=" + served.token + "\n");
        const std::string saved = readFile(settingsFile());
        // The search is for literal text, so it also depends on the blank after the colon in the
        // saved JSON.
        EXPECT_NE(saved.find("\"install_path\": \"/games/here\""), std::string::npos) << saved;
    }
}

// The peak resident size of a process, in KiB, from /proc.
long peakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The line reads like "VmHWM:    12345 kB". Dropping the 6 characters of the label leaves
    // blanks, which stol skips, and it stops at the unit, giving 12345.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    // No such process, or no such line in its status. The caller has to check for a positive value
    // before using it as a baseline.
    return -1;
}

// A gigabyte-sized body behind a wrong token, or behind the right one: the
// launcher answers from the header and its memory stays where it was.
TEST_F(LauncherProcessTest, BrowserModeMemoryStaysFlatUnderLargeRefusedBodies) {
    Launcher launcher({"--serve"}, baseEnv(), stderrFile());
    const auto& served = launcher.address();
    ASSERT_NE(served.port, 0);
    // One answered call before measuring puts the cost of serving a first request into the
    // baseline, not into the growth.
    ASSERT_EQ(launcher.call("GetPlatform"), json({{"result", "macos"}}));
    const long before = peakKiB(launcher.pid());
    ASSERT_GT(before, 0);

    const std::string host = "Host: 127.0.0.1:" + std::to_string(served.port) + "\r\n";
    struct Case {
        const char* what;
        std::string token;
        const char* status;
    };
    // Both requests announce the same oversized body, so the differing status shows the order of
    // the checks: a wrong token is refused with 403 before the size is looked at, and only the
    // right one gets as far as 413.
    const Case cases[] = {{"wrong token", std::string(64, 'f'), "403"}, {"right token", served.token, "413"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::RawClient client(served.port);
        ASSERT_TRUE(client.connected());
        // The announced length is 1.5 GiB, while the sender below stops at 256 MiB at the latest.
        // The body is never complete, so an answer can only come from a launcher that does not
        // wait for its end.
        ASSERT_TRUE(client.send("POST /bridge/call/SetDistServerURL?token=" + c.token + " HTTP/1.1\r\n" + host +
                                "Content-Type: application/json\r\nContent-Length: 1610612736\r\n\r\n"));
        // The body goes out while the answer is read, as a client that does
        // not wait for one would send it; 256 MiB or until refused.
        std::thread sender([&client] {
            const std::string block(1 << 20, '[');
            // A failed send is the normal way out once the launcher has refused the request and
            // closed the connection, so it ends the loop without failing the test.
            for (int i = 0; i < 256 && client.send(block); ++i) {
            }
        });
        const std::string answer = client.readUntil("\r\n\r\n", kLauncherDeadlock);
        // The thread uses `client` by reference and must be finished before the client goes out of
        // scope. Destroying a thread that was not joined would also terminate the test program.
        sender.join();
        EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status)) << answer;
    }
    const long after = peakKiB(launcher.pid());
    // The peak never falls again, so a buffer that was filled and already freed still shows here.
    // The 16 MiB allowed is small next to the up to 256 MiB sent in each case.
    EXPECT_LT(after - before, 16 * 1024) << "peak grew from " << before << " KiB to " << after << " KiB";
    EXPECT_EQ(launcher.call("GetPlatform"), json({{"result", "macos"}}));
    EXPECT_TRUE(exitedWith(launcher.stop(SIGTERM), 0));
}

TEST_F(LauncherProcessTest, WindowCloseEndsTheLauncherThroughTheShutdownHook) {
    // The two keys tell a real save from an untouched file: "/kept" has to survive loading and
    // saving, while "stray" is no part of the record and disappears once the file is rewritten.
    writeFile(settingsFile(), R"({"install_path": "/kept", "stray": true})");
    Launcher launcher({"--serve"}, baseEnv(), stderrFile());
    const auto& served = launcher.address();
    ASSERT_NE(served.port, 0);
    // The call has to be answered before the launcher goes down, so the shutdown it starts may not
    // cut off its own reply.
    EXPECT_EQ(launcher.call("WindowClose"), json({{"result", nullptr}}));
    EXPECT_TRUE(exitedWith(launcher.wait(), 0));
    // The Ctrl+C message belongs to signals. Closing through the bridge ends the process without
    // printing anything.
    EXPECT_EQ(stderrText(), "");
    const std::string saved = readFile(settingsFile());
    EXPECT_NE(saved.find("/kept"), std::string::npos);
    EXPECT_EQ(saved.find("stray"), std::string::npos) << "the shutdown hook saves the whole record";
}

TEST_F(LauncherProcessTest, DialogsAnswerFromTheTestSettingOrFailWithoutADisplay) {
    const fs::path answers = home_.path() / "answers";
    // Each line answers one chooser, in order. The prefix "error: " turns the rest of its line
    // into a failure, and when the lines run out the chooser counts as cancelled, which is the
    // empty result of the third call.
    writeFile(answers, "/picked/dir\nerror: chooser exploded\n");
    auto env = baseEnv();
    env["TARVINE_TEST_DIALOG_ANSWERS"] = answers.string();
    {
        // The inner scope finishes this launcher before the second one starts with the same home
        // directory and standard error file.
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
    // The requests are logged as one JSON object per line. Three choosers were asked for, so the
    // text is cut at the first newline before parsing.
    const json first = json::parse(requests.substr(0, requests.find('\n')));
    EXPECT_EQ(first["kind"], "directory");
    EXPECT_EQ(first["title"], "Select Install Directory");
    EXPECT_EQ(first["canCreateDirectories"], false);

    // Starting again from baseEnv leaves out the prepared answers, so the request goes to a real
    // chooser. Both display variables must go, since either one could still lead to a display.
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

TEST_F(LauncherProcessTest, StartFailuresPrintAnErrorAndExitOne) {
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
        EXPECT_TRUE(exitedWith(launcher.wait(), 1));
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
    // Running out of time does not fail here. The loop just ends, and the assertions after it name
    // the step missing from the trace.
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
    // This looks for the message instead of comparing the whole text as the browser mode test
    // does, so other output on standard error does not fail the test.
    EXPECT_NE(stderrText().find("Ctrl+C detected. Shutting down...\n"), std::string::npos) << stderrText();
    const std::string saved = readFile(settingsFile());
    EXPECT_NE(saved.find("/from/file"), std::string::npos);
    EXPECT_EQ(saved.find("unknown_key"), std::string::npos) << "the shutdown hook saved the record";
}

}  // namespace

namespace {

// A page from elsewhere that would call the bridge if the window ever showed
// it, and the own page trying every way to show it.
TEST_F(LauncherProcessTest, WindowShowsAndAnswersOnlyItsOwnPage) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display: run under xvfb-run (scripts/test.sh does)";

    // Requests are recorded on the server's threads while the test runs on its own, so the list
    // needs a lock.
    std::mutex mutex;
    std::vector<std::string> foreignRequests;
    httplib::Server foreign;
    // The pattern matches every path, so any page load that gets out is recorded, whichever of the
    // attempts caused it.
    foreign.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex);
            foreignRequests.push_back(req.path);
        }
        // Should this page ever run inside the window, its call would put "ForeignProbe" into the
        // trace, which is checked at the end.
        res.set_content("<script>window.webkit.messageHandlers.tarvine.postMessage("
                        "JSON.stringify({call: 'ForeignProbe', args: []}));</script>",
                        "text/html");
    });
    const int port = foreign.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // Listening blocks until stop is called, so it needs a thread of its own. The port is bound
    // beforehand because the probe script has to contain it.
    std::thread serving([&] { foreign.listen_after_bind(); });

    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    const fs::path script = home_.path() / "probe.js";
    // The delays put the attempts in order. Counted from the start of the script, the windows,
    // frame and links are tried at 300 ms, the navigation at 600 ms and OwnProbe at 1800 ms. An
    // answered OwnProbe therefore shows that the own page was still alive after all of them.
    writeFile(script, "const foreign = '" + base + R"(';
setTimeout(() => {
  window.open(foreign + 'opened');
  window.open('tarvine://app/index.html');
  const frame = document.createElement('iframe');
  frame.src = foreign + 'framed';
  document.body.appendChild(frame);
  const link = document.createElement('a');
  link.href = foreign + 'linked';
  document.body.appendChild(link);
  link.click();
  const blank = document.createElement('a');
  blank.href = foreign + 'blank';
  blank.target = '_blank';
  document.body.appendChild(blank);
  blank.click();
  setTimeout(() => { location.href = foreign + 'navigated'; }, 300);
  // Still the own page afterwards, and still answered.
  setTimeout(() => window.webkit.messageHandlers.tarvine.postMessage(JSON.stringify({call: 'OwnProbe', args: []})), 1500);
}, 300);
)");
    auto env = baseEnv();
    env["TARVINE_TEST_PAGE_SCRIPT"] = script.string();
    Launcher launcher({}, env, stderrFile());

    const fs::path trace = home_.path() / "trace";
    const auto deadline = std::chrono::steady_clock::now() + kLauncherDeadlock;
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
        seen = readFile(trace);
        if (seen.find("answered OwnProbe\n") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    // Give a foreign page that got through the time to load and call.
    std::this_thread::sleep_for(1s);
    // The trace is read again because the copy from the loop would miss whatever a foreign page
    // did during the extra second.
    seen = readFile(trace);
    launcher.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(launcher.wait(), 0));
    // Stopping the server lets listen_after_bind return, and only then can the join finish.
    // Between starting this thread and joining it, use EXPECT and not ASSERT: an early return
    // would destroy a joinable thread and terminate the test program.
    foreign.stop();
    serving.join();

    EXPECT_NE(seen.find("answered OwnProbe\n"), std::string::npos) << seen << stderrText();
    // Windows a script opens never get as far as a decision (WebKit blocks
    // them without a user's gesture); the foreign server seeing nothing
    // below shows they stayed unopened.
    for (const std::string& refused : std::vector<std::string>{"refused navigation " + base + "framed\n",
                                      "refused navigation " + base + "linked\n",
                                      "refused navigation " + base + "navigated\n"})
        EXPECT_NE(seen.find(refused), std::string::npos) << refused << seen;
    // The launcher writes the name of an answered call into the trace, so finding this one would
    // mean a foreign page had reached the bridge.
    EXPECT_EQ(seen.find("ForeignProbe"), std::string::npos) << seen;
    std::lock_guard lock(mutex);
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(foreignRequests.empty()) << foreignRequests.front();
}

}  // namespace
