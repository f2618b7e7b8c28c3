// How quickly a download runs again after its connection is cut, and how much
// of an upload cut at 90 % is sent again, through the tests' fault proxy in
// front of the reference server on loopback.
//
//   bench_transfer_faults resume [CUTS]          median time from a cut to bytes flowing again
//   bench_transfer_faults upload SIZE_MIB        bytes sent again after a cut at 90 %
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "admin_keys.hpp"
#include "config/shared_config.hpp"
#include "dist_server.hpp"
#include "support/fault_proxy.hpp"
#include "updater/updater.hpp"
#include "uploader/uploader.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::FaultProxy;
// The clients send this text as it is while the server's key file holds its hash, so both have to
// come from this one constant.
constexpr const char* kKey = "bench key";

struct Server {
    explicit Server(const fs::path& dir) {
        // The server keeps only the key's SHA-256.
        std::ofstream keys(dir / "keys");
        keys << distserver::AdminKeys::hashLine(kKey) << "\n";
        keys.close();
        distserver::ServerOptions options;
        options.dataDir = dir / "data";
        options.adminKeysFile = dir / "keys";
        options.accessLog = false;
        auto made = distserver::DistServer::create(options);
        if (!made) throw std::runtime_error(made.error().message());
        server = std::move(*made);
        thread = std::thread([this] { server->run(); });
    }
    ~Server() {
        server->stop();
        thread.join();
    }
    std::unique_ptr<distserver::DistServer> server;
    std::thread thread;
};

// The fixed seed repeats the same content on each run. The file is written from one reused block
// of 2^17 words, 1 MiB, so large files need little memory.
void writeNoise(const fs::path& path, std::uint64_t bytes) {
    std::mt19937_64 gen(7);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t done = 0; done < bytes;) {
        for (auto& w : block) w = gen();
        // The last block is cut to what is left: 1.5 MiB is written as 1 MiB and then 512 KiB.
        const auto n = std::min<std::uint64_t>(bytes - done, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

std::shared_ptr<config::SharedConfig> settings(const std::string& dist, const std::string& install) {
    config::LauncherConfig c;
    c.DistServerURL = dist;
    c.AdminKey = kKey;
    c.InstallPath = install;
    return std::make_shared<config::SharedConfig>(c);
}

int resume(const fs::path& dir, int cuts) {
    // Declared before the proxy, so the proxy in front of it is destroyed first.
    Server server(dir);
    FaultProxy proxy("127.0.0.1", server.server->port());
    const std::string dist = proxy.url() + "/dist";
    // The archive is published through the launcher's own uploader.
    const std::uint64_t size = std::uint64_t{256} << 20;
    writeNoise(dir / "build.zip", size);
    uploader::Uploader up(settings(dist, ""), nullptr);
    if (auto st = up.Upload({}, "macos", (dir / "build.zip").string(), "1.0"); !st) {
        std::fprintf(stderr, "upload: %s\n", st.error().message().c_str());
        return 1;
    }
    for (int i = 1; i <= cuts; ++i) {
        // Queued only after the upload, which therefore runs undisturbed. Dividing by cuts + 2
        // leaves part of the file for after the last cut: with 20 cuts each comes after 256 MiB /
        // 22, about 11.6 MiB, and together they cover 20/22 of the file.
        proxy.queue(FaultProxy::Fault::cutAfter(size / static_cast<std::uint64_t>(cuts + 2)).onlyFor("/download/"));
    }
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, updater::Progress>> records;
    // The callback only stamps and stores each report; the gaps are worked out after the download
    // has ended, so that work does not slow the transfer.
    updater::Updater engine(settings(dist, (dir / "install").string()), [&](const updater::Progress& p) {
        std::lock_guard lock(mutex);
        records.emplace_back(Clock::now(), p);
    });
    // Two layers are tested: the call itself may fail, or it may succeed without a release. The
    // download below needs the release's hash and size.
    auto latest = engine.CheckLatest();
    if (!latest || !*latest) return 1;
    // Only the transfer matters here: the archive is noise and cannot be installed.
    auto st = engine.Download({}, "1.0", (**latest).SHA256, (**latest).Size);
    (void)st;
    std::vector<double> gaps;
    std::optional<Clock::time_point> cutAt;
    for (const auto& [at, p] : records) {
        // Only the first report with a retry pending marks the cut; later ones during the same
        // wait leave it alone. Reports at 10.0 s and 10.5 s with a retry pending, then one at 11.1
        // s with a speed, give a gap of 1.1 s.
        if (p.RetryIn > 0 && !cutAt) cutAt = at;
        if (cutAt && p.RetryIn == 0 && p.Speed > 0) {
            gaps.push_back(std::chrono::duration<double>(at - *cutAt).count());
            cutAt.reset();
        }
    }
    std::sort(gaps.begin(), gaps.end());
    // No completed gap means nothing was measured. A cut without a later report of flowing bytes
    // is left out, so the printed count can be lower than the one asked for.
    if (gaps.empty()) return 1;
    std::printf("cuts %zu  median from a cut to bytes flowing again %.3f s  (min %.3f, max %.3f)\n", gaps.size(),
                gaps[gaps.size() / 2], gaps.front(), gaps.back());
    return 0;
}

int upload(const fs::path& dir, std::uint64_t mib) {
    Server server(dir);
    FaultProxy proxy("127.0.0.1", server.server->port());
    const std::uint64_t size = mib << 20;
    writeNoise(dir / "build.zip", size);
    // Multiplying before dividing keeps the integer result exact to the byte: 2048 MiB gives
    // 1932735283. The limit counts bytes towards the server and applies to PATCH requests.
    proxy.queue(FaultProxy::Fault::cutAfter(size * 9 / 10, FaultProxy::Direction::ToServer).onlyFor("PATCH"));
    uploader::Uploader up(settings(proxy.url() + "/dist", ""), nullptr);
    const auto start = Clock::now();
    auto st = up.Upload({}, "macos", (dir / "build.zip").string(), "2.0");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!st) {
        std::fprintf(stderr, "upload: %s\n", st.error().message().c_str());
        return 1;
    }
    // Whatever the proxy counted towards the server beyond the file's size is taken as sent again.
    // For a file of 2048 MiB, 2 MiB extra is 2097152 bytes, or 0.0977 %. Doubles let the
    // difference go below zero instead of wrapping.
    const double again = static_cast<double>(proxy.bytesToServer()) - static_cast<double>(size);
    std::printf("upload of %llu MiB cut at 90 %%: %.0f bytes sent again (%.4f %% of the file), %.1f s in all\n",
                static_cast<unsigned long long>(mib), again, again / static_cast<double>(size) * 100, seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // The process id keeps runs at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("tarvine-bench-faults-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Stays 2 for an unknown mode; the two modes return 0 or 1.
    int status = 2;
    if (mode == "resume") status = resume(dir, argc > 2 ? std::stoi(argv[2]) : 20);
    else if (mode == "upload") status = upload(dir, argc > 2 ? std::stoull(argv[2]) : 2048);
    else std::fprintf(stderr, "usage: bench_transfer_faults resume [CUTS] | upload [SIZE_MIB]\n");
    // By now resume() or upload() has returned and its server thread has been joined, so nothing
    // is still using the data directory.
    fs::remove_all(dir);
    return status;
}
