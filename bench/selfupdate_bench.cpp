// Time and peak memory of a launcher update of a 50 MiB executable from a
// loopback server, against curl fetching the same bytes from the same server
// in the same run. Each side runs as its own process so its peak RSS is its
// own (the server stays in this one).
//
//   bench_selfupdate [MiB]      default 50
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "selfupdate/selfupdate.hpp"
#include "support/launcher_update_server.hpp"

// POSIX leaves it to the program to declare this. Passing it to the spawn calls gives the children
// this process's environment.
extern char** environ;
namespace fs = std::filesystem;

namespace {

// The defaults describe a process that never started: status -1 is not 0, so a failed spawn is
// handled like a failed run.
struct Run {
    double seconds = 0;
    long peakKiB = 0;
    int status = -1;
};

Run runProcess(std::vector<std::string> args) {
    // The pointers refer to the strings in `args`, which is taken by value so that they are
    // writable and stay alive through the spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Run run;
    const auto begin = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // The p variant looks up a bare name such as "curl" in PATH; a path with a slash, as this
    // program passes for itself, is used as it is.
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return run;
    int status = 0;
    // wait4() fills this for the one child it reaps. getrusage() with RUSAGE_CHILDREN would give
    // the largest child so far and mix the two sides.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // The time runs from before the spawn until the child is reaped, so process start and exit
    // count for both sides.
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    run.peakKiB = usage.ru_maxrss;
    // A child ended by a signal has no exit code and is reported as -1, which callers treat as a
    // failure.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Runs in a child started with --apply, so its memory is measured apart from the parent's. The
// returned value becomes the exit status that runProcess() reports.
int applyOnce(const std::string& base, const std::string& key, const std::string& target) {
    auto st = selfupdate::Apply({}, base, {}, selfupdate::ApplyOptions{target, key, selfupdate::kMaxExecutableBytes, "27"});
    if (!st) {
        std::fprintf(stderr, "update failed: %s\n", st.error().message().c_str());
        return 1;
    }
    return 0;
}

// Runs the server in its own process and prints "BASE KEY"; ends when its input closes.
int serve(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto key = testing_support::Ed25519Key::generate();
    testing_support::LauncherUpdateServer server;
    server.publishSigned(key, bytes, 28);
    // clear() alone keeps the capacity; shrink_to_fit() asks for the memory back, so this copy
    // does not stay around while the server runs.
    bytes.clear();
    bytes.shrink_to_fit();
    std::printf("%s %s\n", server.url().c_str(), key.publicKeyBase64().c_str());
    // Standard output is a pipe here and therefore fully buffered. Without the flush the parent
    // would wait for the line forever, while this process waits for its input to close.
    std::fflush(stdout);
    char c;
    // Bytes that arrive are ignored. The read returns 0 once the write end of the pipe is closed,
    // and that ends the server.
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The two child modes are handled before the payload is made, so a child does none of the
    // parent's setup.
    if (argc == 5 && std::string(argv[1]) == "--apply") return applyOnce(argv[2], argv[3], argv[4]);
    if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);

    // This process stays small: children started from it (vfork) would
    // otherwise be charged with its memory in their peak RSS.
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
    // mkdtemp() writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tarvine-bench-selfupdate-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    const fs::path payload = dir / "payload";
    {
        std::ofstream out(payload, std::ios::binary);
        // The generator only shifts and XORs its state, so it has to start from a value other than
        // zero: zero would stay zero and fill the file with zeros.
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        // One 1 MiB block is reused for the whole file, so this process does not grow with the
        // payload size.
        std::vector<char> block(1 << 20);
        for (std::size_t m = 0; m < mib; ++m) {
            for (std::size_t i = 0; i < block.size(); i += 8) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                std::memcpy(block.data() + i, &x, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    // Nothing is ever written to `toServer`; closing its write end is the signal to stop.
    // `fromServer` carries the single line with address and key.
    int toServer[2], fromServer[2];
    if (::pipe(toServer) != 0 || ::pipe(fromServer) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toServer[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromServer[1], 1);
    // If the server kept its own copy of this write end, the pipe would never reach end of file
    // and its read loop would not finish.
    posix_spawn_file_actions_addclose(&actions, toServer[1]);
    posix_spawn_file_actions_addclose(&actions, fromServer[0]);
    std::string a0 = self, a1 = "--serve", a2 = payload.string();
    char* serverArgv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t serverPid = 0;
    if (::posix_spawn(&serverPid, self.c_str(), &actions, nullptr, serverArgv, environ) != 0) return 1;
    ::close(toServer[0]);
    ::close(fromServer[1]);
    std::string line;
    char ch;
    while (::read(fromServer[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    // The line has the form "BASE KEY". A server that exits early leaves it without a space, and
    // the run stops here.
    const auto space = line.find(' ');
    if (space == std::string::npos) return 1;
    const std::string base = line.substr(0, space), key = line.substr(space + 1);
    const std::string url = base + "/Tarvine-Launcher-macos-update";
    const fs::path target = dir / "launcher";
    const auto size = fs::file_size(payload);

    constexpr int kRounds = 3;
    std::vector<Run> ours, curl;
    for (int round = 0; round < kRounds; ++round) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its mode changes. Each round starts again from this 12-byte file.
        std::ofstream(target) << "old launcher";
        fs::permissions(target, fs::perms(0755));
        ours.push_back(runProcess({self, "--apply", base, key, target.string()}));
        // The size is compared as well as the status, so a target that still holds the old 12
        // bytes is not counted as an update.
        if (ours.back().status != 0 || fs::file_size(target) != size) {
            std::fprintf(stderr, "our update did not complete\n");
            return 1;
        }
        curl.push_back(runProcess({"curl", "-sS", "-o", (dir / "curl-copy").string(), url}));
        if (curl.back().status != 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
    }
    ::close(toServer[1]);
    ::waitpid(serverPid, nullptr, 0);
    fs::remove_all(dir);

    // Returns a copy of the fastest run; the list must not be empty. Its memory figure is not
    // used, since the peaks below are taken over all rounds.
    auto best = [](const std::vector<Run>& runs) {
        return *std::min_element(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    };
    const Run o = best(ours), c = best(curl);
    long oursPeak = 0, curlPeak = 0;
    for (const auto& r : ours) oursPeak = std::max(oursPeak, r.peakKiB);
    for (const auto& r : curl) curlPeak = std::max(curlPeak, r.peakKiB);
    std::printf("launcher update of %zu MiB from loopback (best time of %d; highest peak RSS)\n", mib, kRounds);
    std::printf("  ours (signature fetch, download, Ed25519 check, replace): %.3f s, peak RSS %.1f MiB\n", o.seconds,
                oursPeak / 1024.0);
    std::printf("  curl (download to a file):                                %.3f s, peak RSS %.1f MiB\n", c.seconds,
                curlPeak / 1024.0);
    std::printf("  time ratio ours/curl: %.2f\n", o.seconds / c.seconds);
    return 0;
}
