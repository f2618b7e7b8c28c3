// The launcher, started in browser mode from a copy, takes a signed update
// from a loopback server through the bridge, then restarts into it.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "build_info.hpp"
#include "support/launcher_process.hpp"
#include "support/launcher_update_server.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::exitedWith;
using testing_support::LauncherProcess;
using testing_support::LauncherUpdateServer;

namespace {

// A file that does not exist yet reads as an empty string, which waitForDoneFile relies on while
// it polls.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates missing parent folders, and sets the mode after the temporary stream has closed, so a
// script is complete before it becomes executable.
void writeFile(const fs::path& path, const std::string& text, fs::perms mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

// Keeps a path with spaces, such as "Tarvine Launcher.app", one word for the shell. The text
// itself must not contain a single quote.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Waits for a file whose last line is "done".
bool waitForDoneFile(const fs::path& path) {
    // Polls for up to 3000 x 10 ms, about 30 seconds. The scripts write "done" last, so once it is
    // seen the line before it is complete.
    for (int i = 0; i < 3000; ++i) {
        if (readFile(path).ends_with("done\n")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Follows the launcher's event stream until an event named in `until` arrives;
// `connected` is set once the subscription is live.
std::thread watchEvents(const testing_support::BridgeAddress& address, std::vector<std::string>& names,
                        std::atomic<bool>& connected, std::vector<std::string> until) {
    // The address and the end events are copied into the thread, but `names` and `connected` are
    // references: they must outlive it, and `names` has no lock, so it may be read only after the
    // join.
    return std::thread([address, &names, &connected, until] {
        httplib::Client client("127.0.0.1", address.port);
        client.set_read_timeout(120, 0);
        std::string pending;
        client.Get(("/bridge/events?token=" + address.token).c_str(), [&](const char* data, std::size_t size) {
            // Chunks can end in the middle of a line. The unfinished rest stays in `pending` until
            // the next chunk completes it.
            pending.append(data, size);
            // Searched before the loop below removes finished lines. In an event stream, a line
            // that starts with a colon is a comment, so this one is not recorded as an event.
            if (pending.find(": connected") != std::string::npos) connected = true;
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line.rfind("event: ", 0) == 0) {
                    // "event: " is 7 characters long, and the rest of the line is the name.
                    // Returning false for an end event makes the client drop the connection, which
                    // ends the thread.
                    names.push_back(line.substr(7));
                    for (const auto& u : until)
                        if (names.back() == u) return false;
                }
            }
            return true;
        });
        connected = true;  // whatever happened, nobody waits on it any more
    });
}

class SelfUpdateEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(root / "home"); }

    // The new "launcher": a script that records how it was started.
    std::string publishSignedUpdate(const fs::path& marker) {
        // `$0` is the path the script was started by and `$*` its arguments, so a start without
        // arguments records the path followed by a bare "|".
        const std::string update = "#!/bin/sh\n{ echo \"$0|$*\"; echo done; } > " + quoted(marker.string()) + "\n";
        writeFile(root / "Tarvine-Launcher-macos-update", update, fs::perms(0644));
        // Signed by the studio's script, so its statement bytes are checked
        // by the launcher exactly as a real release's would be.
        const int rc = std::system((quoted(TARVINE_RELEASE_SIGN) + " sign-update " + quoted(TARVINE_TEST_UPDATE_KEY) +
                                    " " + quoted((root / "Tarvine-Launcher-macos-update").string()) + " " +
                                    std::to_string(std::stoll(build_info::kLauncherVersion) + 1) + " 2>/dev/null")
                                       .c_str());
        // The script has to succeed first, since the statement and signature read next are the
        // files it writes beside the update.
        EXPECT_EQ(rc, 0);
        server.publish(update, readFile(root / "Tarvine-Launcher-macos-update.statement"),
                       readFile(root / "Tarvine-Launcher-macos-update.statement.sig"));
        return update;
    }

    testing_support::TempDir root;
    LauncherUpdateServer server;
};

}  // namespace

TEST_F(SelfUpdateEndToEnd, ReplacesItselfWithTheSignedExecutableAndRestarts) {
    // Both cases share the fixture's server and directory; the marker files carry the case name,
    // so one case cannot pass on the other's record.
    struct Case {
        const char* name;
        std::string executable;  // the copy's path below the test directory
        bool bundle;             // restarts through "open -n BUNDLE"
    } cases[] = {
        {"plain directory", "bin/tarvine-launcher", false},
        {"application bundle", "Apps/Tarvine Launcher.app/Contents/MacOS/Tarvine Launcher", true},
    };
    const std::string version = build_info::kLauncherVersion;
    const bool dev = version == "dev";

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = root / c.executable;
        fs::create_directories(copy.parent_path());
        // The update overwrites the executable it runs from, so each case works on a copy and the
        // built launcher stays as it is.
        fs::copy_file(TARVINE_LAUNCHER_WITH_TEST_KEY, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms(0755));

        const fs::path marker = root / (std::string(c.name) + ".restarted");
        const std::string update = publishSignedUpdate(marker);
        server.setVersionDocument(200, "{\"version\": " + (dev ? std::string("28") : std::to_string(std::stoll(version) + 1)) + "}");

        // "open" is the system's on macOS; here a stand-in records its arguments.
        const fs::path openMarker = root / (std::string(c.name) + ".open");
        // Comes first in the PATH given to the launcher, so the name "open" resolves to this
        // script.
        writeFile(root / "fakebin" / "open",
                  "#!/bin/sh\n{ echo \"open|$*\"; echo done; } > " + quoted(openMarker.string()) + "\n", fs::perms(0755));

        // HOME points into the test directory, which keeps the launcher away from the user's own
        // files, and the update URL leads it to the test server.
        LauncherProcess launcher({.executable = copy,
                                  .env = {{"HOME", (root / "home").string()},
                                          {"TARVINE_LAUNCHER_UPDATE_URL", server.url()},
                                          {"PATH", (root / "fakebin").string() + ":" + std::getenv("PATH")}}});
        ASSERT_TRUE(launcher.ready());

        auto check = launcher.call("CheckLauncherUpdate");
        ASSERT_TRUE(check.contains("result")) << check.dump();
        EXPECT_EQ(check["result"]["available"], !dev);
        EXPECT_EQ(check["result"]["currentVersion"], version);

        std::vector<std::string> events;
        // The update is not started until the subscription is live. Otherwise its first progress
        // event could pass unseen, and a fast update could finish before anybody listened for the
        // end.
        std::atomic<bool> connected{false};
        std::thread watcher =
            watchEvents(launcher.address(), events, connected, {"launcher:update:complete", "launcher:update:error"});
        while (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(5));

        auto apply = launcher.call("ApplyLauncherUpdate");
        EXPECT_TRUE(apply.contains("result")) << apply.dump();
        // The watcher also stops on an error event, so a failed update ends the wait and is
        // reported by the check of the last event.
        watcher.join();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), "launcher:update:complete");
        EXPECT_EQ(events.front(), "launcher:update:progress");

        EXPECT_EQ(readFile(copy), update);
        // The server hands out bytes without a mode, so the launcher itself must make the new file
        // executable.
        EXPECT_TRUE((fs::status(copy).permissions() & fs::perms::owner_exec) != fs::perms::none);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(copy.parent_path())) names.push_back(e.path().filename().string());
        // One name in the folder means no download or backup file was left there. The listing
        // needs no sorting because a single entry is expected.
        EXPECT_EQ(names, std::vector<std::string>{copy.filename().string()});

        // The answer to this call is not checked; the exit code 0 and the marker file show that
        // the restart took place.
        launcher.call("RestartApp");
        EXPECT_TRUE(exitedWith(launcher.wait(), 0));
        if (c.bundle) {
            ASSERT_TRUE(waitForDoneFile(openMarker));
            EXPECT_EQ(readFile(openMarker), "open|-n " + (root / "Apps/Tarvine Launcher.app").string() + "\ndone\n");
        } else {
            ASSERT_TRUE(waitForDoneFile(marker));
            // The new script ran from the same path as the old launcher and without arguments,
            // hence nothing after the "|".
            EXPECT_EQ(readFile(marker), copy.string() + "|\ndone\n");
        }
    }
}
