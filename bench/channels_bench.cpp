// What promoting and rolling back a release channel costs on a server that
// holds many builds: nothing is sent again, one manifest is replaced.
//
//   bench_channels [BUILDS] [ROUNDS]      (default 100 builds, 50 rounds)
//
// The reference server runs in this process on loopback. Each move is the
// whole request: the HTTP exchange, the checks, and the manifest written,
// synced and renamed into place. Promotions name their source channel;
// rollbacks point live at a random older build, half of them with a freshly
// signed statement. The peer figure is `mv` (the program) of a file the size
// of that manifest in the same directory, in the same run.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_keys.hpp"
#include "dist_server.hpp"
#include "net/http_client.hpp"
#include "release_target.hpp"
#include "release/signing.hpp"
#include "support/launcher_update_server.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kKey = "bench admin key";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

net::BufferedResponse post(const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
                           const std::string& body) {
    net::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = std::move(headers);
    auto offset = std::make_shared<std::size_t>(0);
    request.body = [&body, offset](std::span<char> out) -> core::Result<std::size_t> {
        const std::size_t n = std::min(out.size(), body.size() - *offset);
        std::copy_n(body.data() + *offset, n, out.data());
        *offset += n;
        return n;
    };
    request.bodySize = static_cast<std::int64_t>(body.size());
    auto answer = net::fetch(request);
    if (!answer) {
        std::fprintf(stderr, "bench_channels: %s\n", answer.error().message().c_str());
        std::exit(1);
    }
    return *answer;
}

std::string formFor(const std::string& version, const std::string& channel, const std::string& notes,
                    const std::string& bytes) {
    const std::string b = "bench-boundary-7f3a";
    auto field = [&](const std::string& name, const std::string& value) {
        return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    return field("version", version) + field("platform", "linux") + field("channel", channel) + field("notes", notes) +
           "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.zip\"\r\n\r\n" + bytes + "\r\n--" +
           b + "--\r\n";
}

// One run of `mv FROM TO`, the program, in milliseconds.
double timeMv(const fs::path& from, const fs::path& to) {
    const std::string a = from.string(), b = to.string();
    char* argv[] = {const_cast<char*>("mv"), const_cast<char*>(a.c_str()), const_cast<char*>(b.c_str()), nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "mv", nullptr, nullptr, argv, environ) != 0) std::exit(1);
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = millisSince(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int buildCount = argc > 1 ? std::atoi(argv[1]) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
    // Two builds at least: a promotion needs one on beta and one on live.
    if (buildCount < 2 || rounds < 1) {
        std::fprintf(stderr, "usage: bench_channels [BUILDS (at least 2)] [ROUNDS (at least 1)]\n");
        return 2;
    }
    testing_support::TempDir dir;
    {
        std::ofstream(dir / "admin-keys") << distserver::AdminKeys::hashLine(kKey) << "\n";
        std::ofstream(dir / "channels") << "beta\n";
    }
    distserver::ServerOptions options;
    options.dataDir = dir / "data";
    options.adminKeysFile = dir / "admin-keys";
    options.channelsFile = dir / "channels";
    options.accessLog = false;
    auto server = distserver::DistServer::create(options);
    if (!server) {
        std::fprintf(stderr, "bench_channels: %s\n", server.error().message().c_str());
        return 1;
    }
    std::thread serving([&] { (*server)->run(); });
    const std::string dist = (*server)->address() + "/dist";
    const std::vector<std::pair<std::string, std::string>> upload = {
        {"X-Admin-Key", kKey}, {"Content-Type", "multipart/form-data; boundary=bench-boundary-7f3a"}};

    // Builds of 64 KiB with a page of notes each, all on beta; live gets the first.
    std::mt19937 random(7);
    std::vector<std::string> versions;
    for (int i = 0; i < buildCount; ++i) {
        std::string bytes(64 << 10, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        const std::string version = "1.0." + std::to_string(i);
        const std::string notes = "## " + version + "\n" + std::string(1000, '-') + "\n";
        if (post(dist + "/api/v1/builds/upload", upload, formFor(version, i == 0 ? "live" : "beta", notes, bytes))
                .head.status != 200) {
            std::fprintf(stderr, "bench_channels: publishing %s failed\n", version.c_str());
            return 1;
        }
        versions.push_back(version);
    }
    const auto key = testing_support::Ed25519Key::generate();
    const std::string moveUrl = dist + "/api/v1/channels/move";
    const std::vector<std::pair<std::string, std::string>> admin = {{"X-Admin-Key", kKey}};
    auto timedMove = [&](const json& body) {
        const std::string text = body.dump();
        const auto start = Clock::now();
        const auto answer = post(moveUrl, admin, text);
        const double ms = millisSince(start);
        if (answer.head.status != 200) {
            std::fprintf(stderr, "bench_channels: move refused: %s\n", answer.body.c_str());
            std::exit(1);
        }
        return ms;
    };

    std::vector<double> promotions, rollbacks;
    for (int r = 0; r < rounds; ++r) {
        // Promote what beta serves now (always the newest build).
        promotions.push_back(timedMove({{"platform", "linux"}, {"version", versions.back()}, {"channel", "live"}, {"from", "beta"}}));
        const std::string& older = versions[random() % (versions.size() - 1)];
        json rollback{{"platform", "linux"}, {"version", older}, {"channel", "live"}};
        if (r % 2 == 1) {
            // Signed as the command signs it, outside the timed request.
            const auto held = (*server)->store().find(older, "linux");
            const distserver::ReleaseTarget target{"live", held->notes};
            const release::Statement s{"linux", older, held->sha256, held->size, held->indexSha256,
                                       release::sequenceNow(), "live", target.notesSha256()};
            const auto made = release::signStatement(s, key.privateKeyPem());
            rollback["statement"] = made->statement;
            rollback["signature"] = made->signature;
        }
        rollbacks.push_back(timedMove(rollback));
    }

    const fs::path manifest = dir / "data" / "manifest.json";
    const auto manifestBytes = fs::file_size(manifest);
    std::vector<double> mvs;
    {
        const fs::path a = dir / "data" / "peer-a.json", b = dir / "data" / "peer-b.json";
        fs::copy_file(manifest, a);
        for (int r = 0; r < rounds; ++r) mvs.push_back(r % 2 == 0 ? timeMv(a, b) : timeMv(b, a));
    }
    (*server)->stop();
    serving.join();

    const double promote = median(promotions), roll = median(rollbacks), mv = median(mvs);
    std::printf("server holding %d builds, manifest.json %llu bytes, %d rounds\n", buildCount,
                static_cast<unsigned long long>(manifestBytes), rounds);
    std::printf("promotion (beta -> live, with from): median %.2f ms, slowest %.2f ms\n", promote,
                *std::max_element(promotions.begin(), promotions.end()));
    std::printf("rollback (live -> older build):      median %.2f ms, slowest %.2f ms\n", roll,
                *std::max_element(rollbacks.begin(), rollbacks.end()));
    std::printf("peer: mv of a manifest-sized file:   median %.2f ms\n", mv);
    std::printf("ratio promotion / mv %.2f, rollback / mv %.2f (goal: a move under 1000 ms)\n", promote / mv, roll / mv);
    return 0;
}
