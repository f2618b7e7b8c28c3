// A launcher process killed with SIGKILL in the middle of a transfer leaves
// its partial file; the next launcher resumes it with a range request and
// installs a verified build.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/dist_fixture.hpp"
#include "support/scratch_dir.hpp"
#include "support/zip_builder.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::DistServer;
using testing_support::readFile;
using testing_support::ScratchDir;
using testing_support::writeFile;

// Only a hung launcher reaches this.
constexpr auto kDeadlock = 60s;

// The launcher in browser mode, with its own environment.
class LauncherProcess {
public:
    explicit LauncherProcess(const std::map<std::string, std::string>& overrides) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [k, v] : overrides) env[k] = v;
        std::vector<std::string> envText;
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : envText) envp.push_back(s.data());
        envp.push_back(nullptr);

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string exe = TARVINE_LAUNCHER_EXE, serve = "--serve";
        char* argv[] = {exe.data(), serve.data(), nullptr};
        if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);

        // The one line "http://127.0.0.1:PORT/?token=TOKEN".
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        while (pid_ > 0 && line.find('\n') == std::string::npos &&
               ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadlock).count())) > 0) {
            char buffer[256];
            ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        const std::string prefix = "http://127.0.0.1:";
        const auto query = line.find("/?token=");
        if (line.starts_with(prefix) && query != std::string::npos) {
            port_ = std::stoi(line.substr(prefix.size(), query - prefix.size()));
            token_ = line.substr(query + 8, line.find('\n') - query - 8);
        }
    }
    ~LauncherProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool ready() const { return port_ > 0 && !token_.empty(); }

    // The answer document of one bridge call: {"result": ...} or {"error": "..."}.
    nlohmann::json call(const std::string& name) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(kDeadlock).count(), 0);
        auto res = client.Post(("/bridge/call/" + name + "?token=" + token_).c_str(), "[]", "application/json");
        if (!res) return {{"error", "no answer to " + name}};
        return nlohmann::json::parse(res->body, nullptr, false);
    }

    // Sends `signal` and returns the exit status, or -1 when it was killed by a signal.
    int stop(int signal) {
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string token_;
};

std::string noise(std::size_t n) {
    std::mt19937 gen(42);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

template <class Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadlock;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(DownloadJourney, KilledMidTransferThenResumedByTheNextLauncher) {
    ScratchDir home;
    const fs::path installDir = home / "Games/Tarvine";
    const fs::path partial = installDir / ".download/1.0.0_macos.zip.partial";
    const fs::path settings = home / "Library/Application Support/Tarvine/launcher.json";

    testing_support::ZipBuilder zip;
    zip.directory("Tarvine.app/");
    zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\nexit 0\n", 0100755);
    zip.file("Tarvine.app/Contents/Resources/world.pak", noise(2 << 20));
    zip.write(home / "build.zip");
    const std::string archive = readFile(home / "build.zip");
    fs::remove(home / "build.zip");

    DistServer server;
    server.publish("1.0.0", archive);
    const std::size_t cutPoint = 700000;
    server.queue(DistServer::Answer::stallAt(cutPoint));

    writeFile(settings, nlohmann::json{{"dist_server_url", server.url()},
                                       {"install_path", installDir.string()},
                                       {"current_version", ""}}
                            .dump());
    const std::map<std::string, std::string> env = {
        {"HOME", home.path().string()},
        {"TARVINE_CREDENTIAL_ACCOUNT", "download-e2e-" + std::to_string(::getpid())},
    };

    {
        LauncherProcess first(env);
        ASSERT_TRUE(first.ready());
        EXPECT_EQ(first.call("StartDownload"), (nlohmann::json{{"result", nullptr}}));
        ASSERT_TRUE(server.waitForStall());
        ASSERT_TRUE(eventually([&] {
            std::error_code ec;
            return fs::file_size(partial, ec) == cutPoint && !ec;
        })) << "the partial file never reached the stall point";
        EXPECT_EQ(first.stop(SIGKILL), -1);
    }
    server.releaseStalls();
    EXPECT_EQ(readFile(partial), archive.substr(0, cutPoint));
    EXPECT_EQ(nlohmann::json::parse(readFile(settings))["current_version"], "");

    LauncherProcess second(env);
    ASSERT_TRUE(second.ready());
    EXPECT_EQ(second.call("StartDownload"), (nlohmann::json{{"result", nullptr}}));
    ASSERT_TRUE(eventually([&] { return second.call("GetInstallInfo")["result"]["currentVersion"] == "1.0.0"; }));

    auto requests = server.downloadRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].hasHeader("Range"));
    EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(cutPoint) + "-");
    EXPECT_EQ(readFile(installDir / "Tarvine.app/Contents/Resources/world.pak"), noise(2 << 20));
    EXPECT_FALSE(fs::exists(installDir / ".download"));
    EXPECT_EQ(nlohmann::json::parse(readFile(settings))["current_version"], "1.0.0");
    EXPECT_EQ(second.call("GetInstallInfo")["result"]["gameInstalled"], true);
    EXPECT_EQ(second.stop(SIGTERM), 0);
}

}  // namespace
