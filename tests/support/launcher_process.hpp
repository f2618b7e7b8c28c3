// The built launcher as a child process, and its bridge over HTTP.
//
//   LauncherProcess launcher({.executable = TARVINE_LAUNCHER_EXE, .env = {{"HOME", home}}});
//   ASSERT_TRUE(launcher.ready());              // read the address line it printed
//   auto answer = launcher.call("GetPlatform"); // {"result": ...} or {"error": "..."}
//   EXPECT_TRUE(exitedWith(launcher.stop(SIGTERM), 0));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

// Bounds that only a hung launcher reaches.
inline constexpr std::chrono::seconds kLauncherDeadlock{60};

// Where browser mode listens, from the one line it prints:
// "http://127.0.0.1:PORT/?token=TOKEN" (a 64-digit hex token).
struct BridgeAddress {
    int port = 0;  // 0 when the line is not such an address
    std::string token;
};
BridgeAddress parseBridgeAddress(const std::string& line);

// One call of `name` with the JSON array `args`: the answer document, or
// {"transport": "..."} when no 200 answer came, so that a failed request never
// passes for an answer.
nlohmann::json callBridge(const BridgeAddress& address, const std::string& name, const std::string& args = "[]");

class LauncherProcess {
public:
    struct Options {
        std::filesystem::path executable{};
        std::vector<std::string> args{"--serve"};
        // Replace the inherited variables; an empty value removes the variable.
        std::map<std::string, std::string> env{};
        // Where standard error goes (truncated first); empty: inherited.
        std::filesystem::path stderrFile{};
    };

    // Starts the launcher with its standard output on a pipe; throws when it cannot.
    explicit LauncherProcess(Options options);
    // Kills the launcher with SIGKILL if it has not been waited for.
    ~LauncherProcess();
    LauncherProcess(const LauncherProcess&) = delete;
    LauncherProcess& operator=(const LauncherProcess&) = delete;

    // Everything written to standard output so far, read until `until` holds,
    // the stream ends, or the deadlock bound passes.
    std::string readStdout(const std::function<bool(const std::string&)>& until);
    // The first line of standard output, without its newline.
    std::string firstLine();
    // The address from the first line (read on first use).
    const BridgeAddress& address();
    bool ready() { return address().port != 0; }
    nlohmann::json call(const std::string& name, const std::string& args = "[]") {
        return callBridge(address(), name, args);
    }

    pid_t pid() const { return pid_; }
    void signal(int signalNumber);
    // The raw wait status, or nothing if the launcher did not end within the bound.
    std::optional<int> wait();
    std::optional<int> stop(int signalNumber) {
        signal(signalNumber);
        return wait();
    }

private:
    pid_t pid_ = -1;
    int stdout_ = -1;
    std::string out_;
    std::optional<BridgeAddress> address_;
    std::optional<int> status_;
};

// Whether the launcher ended by exiting with `code`.
bool exitedWith(const std::optional<int>& status, int code);
// Whether the launcher was ended by a signal.
bool endedBySignal(const std::optional<int>& status);

}  // namespace testing_support
