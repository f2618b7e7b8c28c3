// The demo of docs/demo.md, started and stopped as a newcomer would, in browser mode:
// check, install, play, then Ctrl+C.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "event_stream.hpp"
#include "server_fixture.hpp"
#include "support/launcher_process.hpp"

namespace {

using namespace tools_test;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Arguments go as a JSON array in call order. The answer comes back whole, so callers look for
// "result" or "error" themselves.
json call(const testing_support::BridgeAddress& address, const std::string& name, const json& args = json::array()) {
    return testing_support::callBridge(address, name, args.dump());
}

TEST(Demo, CheckInstallPlayThenCtrlCStopsEverything) {
    TempDir dir;
    const fs::path realHome = dir / "real-home";
    fs::create_directories(realHome);
    ChildProcess demo({"bash", TARVINE_SOURCE_DIR "/scripts/demo/start-demo.sh", TARVINE_BINARY_DIR, "--serve"}, {},
                      {"TARVINE_DEMO_DIR=" + (dir / "demo").string(), "TARVINE_DEMO_GAME_SECONDS=1",
                       "HOME=" + realHome.string(), "DISPLAY=", "WAYLAND_DISPLAY="});

    testing_support::BridgeAddress address;
    std::string adminKey;
    while (auto line = demo.readLine()) {
        std::smatch match;
        if (std::regex_search(*line, match, std::regex("admin key +(\\S+)"))) adminKey = match[1];
        address = testing_support::parseBridgeAddress(*line);
        if (address.port != 0) break;
    }
    if (address.port == 0) {
        // The script stopped before it served: what it said on both streams tells why.
        const int status = demo.wait();
        FAIL() << "the demo ended with status " << status << " before it printed its address\nstdout:\n"
               << demo.output() << "\nstderr:\n" << demo.errors();
    }
    EXPECT_FALSE(adminKey.empty());
    EventStream events("http://127.0.0.1:" + std::to_string(address.port) + "/bridge/events?token=" + address.token);

    // Check.
    const json update = call(address, "CheckForUpdate");
    ASSERT_TRUE(update.contains("result")) << update.dump();
    EXPECT_EQ(update["result"]["available"], true);
    EXPECT_EQ(update["result"]["latestVersion"], "1.0.0");
    EXPECT_FALSE(call(address, "GetInstallInfo")["result"]["gameInstalled"]);

    // Install.
    const json started = call(address, "StartDownload");
    ASSERT_FALSE(started.contains("error")) << started.dump();
    const auto complete = events.next("download:complete");
    ASSERT_TRUE(complete) << ::testing::PrintToString(events.seen());
    EXPECT_EQ(*complete, json::array({"1.0.0"}));
    const json installed = call(address, "GetInstallInfo")["result"];
    EXPECT_EQ(installed["gameInstalled"], true);
    EXPECT_EQ(installed["currentVersion"], "1.0.0");
    EXPECT_THAT(installed["installPath"].get<std::string>(), ::testing::StartsWith((dir / "demo").string()));

    // Play: the sample game runs for its second and ends by itself.
    const json launched = call(address, "LaunchGame");
    ASSERT_FALSE(launched.contains("error")) << launched.dump();
    EXPECT_TRUE(events.next("game:started"));
    EXPECT_TRUE(events.next("game:exited"));

    // The demo's launcher holds the key from the start; the printed key unlocks the view too.
    EXPECT_EQ(call(address, "IsAdmin")["result"], true);
    EXPECT_EQ(call(address, "SetAdminKey", json::array({adminKey}))["result"], true);

    // The admin view publishes without the studio's signature: the launcher,
    // which trusts only the demo's release key, neither offers nor fetches it.
    const std::string sample = (dir / "demo" / "samples" / "Tarvine-1.1.0.zip").string();
    const json uploaded = call(address, "UploadBuild", json::array({"macos", sample, "1.1.0"}));
    ASSERT_FALSE(uploaded.contains("error")) << uploaded.dump();
    ASSERT_TRUE(events.next("upload:complete")) << ::testing::PrintToString(events.seen());
    const json unsignedOffer = call(address, "CheckForUpdate")["result"];
    EXPECT_EQ(unsignedOffer["available"], false) << unsignedOffer.dump();
    ASSERT_FALSE(call(address, "StartDownload").contains("error"));
    const auto refusal = events.next("download:error");
    ASSERT_TRUE(refusal) << ::testing::PrintToString(events.seen());
    EXPECT_EQ(*refusal, json::array({"this build is not signed by the studio"}));
    EXPECT_EQ(call(address, "GetInstallInfo")["result"]["currentVersion"], "1.0.0");

    // Ctrl+C.
    demo.signalGroup(SIGINT);
    EXPECT_EQ(demo.wait(), 0) << demo.errors();
    EXPECT_FALSE(demo.leftoverProcesses());
    EXPECT_TRUE(fs::is_empty(realHome));
    const std::string settings = readFile(dir / "demo" / "home" / "Library" / "Application Support" / "Tarvine" / "launcher.json");
    EXPECT_THAT(settings, ::testing::HasSubstr("\"current_version\": \"1.0.0\""));
    EXPECT_THAT(settings, ::testing::Not(::testing::HasSubstr(adminKey)));
}

}  // namespace
