// Installation engine figures for bench/install.sh, which runs the peer tools
// (curl, openssl dgst) on the same bytes in the same run.
//
//   bench_install make V1 V2 SCALE      two builds of about 2,000 files (SCALE 1.0: about 2 GiB);
//                                       V2 changes every 50th file
//   bench_install changed V1 V2         the entries of V2 that V1 lacks or holds otherwise
//   bench_install install DIST VERSION DIR       Download of the newest build (with its index)
//   bench_install full DIST VERSION SHA SIZE DIR Download of an archive known by digest and size only
//   bench_install verify DIST DIR       Verify of the installed build
//   bench_install proxy PORT UPSTREAM_PORT RATE  a TCP relay on loopback capping all its
//                                       connections together at RATE bytes/s (0: no cap)
//
// Each measuring mode prints one line of "key=value" pairs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "archive/zip_directory.hpp"
#include "config/shared_config.hpp"
#include "lib/peak_rss.hpp"
#include "support/zip_builder.hpp"
#include "updater/updater.hpp"

namespace {

using bench::peakRssKiB;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 2000;
// With 2000 files this changes 40 of them.
constexpr int kChangeEvery = 50;  // 2 % of the files

// Every step can be undone modulo 2^64, so different inputs give different results; callers feed
// it file numbers, seeds and byte positions.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 31;
    x *= 0x7fb5d329728ea185ULL;
    x ^= x >> 27;
    x *= 0x81dadef4bc2dd44dULL;
    x ^= x >> 33;
    return x;
}

// Game data that deflate shrinks to about half: 4 KiB blocks, alternately
// noise and a short repeating pattern, both derived from `seed`.
testing_support::GeneratedContent gameData(std::uint64_t seed, std::uint64_t size) {
    // Each byte follows from the seed and its position alone, so the same data comes out whatever
    // pieces it is read in. The seed is captured by value because the generator is used after this
    // call.
    return {size, [seed](std::uint64_t offset, char* out, std::size_t n) {
                while (n > 0) {
                    const std::uint64_t block = offset / 4096;
                    const std::size_t within = offset % 4096;
                    const std::size_t take = std::min<std::size_t>(n, 4096 - within);
                    for (std::size_t i = 0; i < take; ++i) {
                        // As this is below 4096, block << 12 | at equals the byte's offset in the
                        // file: block 3 at 5 gives 12293. Odd blocks mix that offset into a noise
                        // byte; even blocks run through the alphabet from a letter set by the
                        // block and start again every 61 bytes.
                        const std::uint64_t at = within + i;
                        out[i] = block % 2 ? static_cast<char>(mix(seed ^ (block << 12 | at)) >> 24)
                                           : static_cast<char>('a' + (mix(seed + block) + at % 61) % 26);
                    }
                    out += take;
                    offset += take;
                    n -= take;
                }
            }};
}

int make(const std::string& v1, const std::string& v2, double scale) {
    // At scale 1.0 this is 1073741 bytes a file.
    const std::uint64_t average = static_cast<std::uint64_t>(2.0 * 1024 * 1024 * 1024 * scale / kFiles);
    for (int version = 1; version <= 2; ++version) {
        testing_support::ZipBuilder zip;
        zip.directory("Tarvine.app/");
        zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\nexit 0\n", 0100755);
        for (int i = 0; i < kFiles; ++i) {
            // Sizes from a quarter to 1.75 times the average.
            const std::uint64_t size = average / 4 + mix(i) % (average * 3 / 2);
            // Picks files 7, 57, 107 and so on up to 1957. A changed file keeps its name and size,
            // because the size comes from i alone; the new seed, far above any file number, alters
            // just the bytes.
            const bool changed = version == 2 && i % kChangeEvery == 7;
            zip.generated("Tarvine.app/Contents/Resources/pack" + std::to_string(i / 100) + "/asset" +
                              std::to_string(i) + ".dat",
                          gameData(static_cast<std::uint64_t>(i) + (changed ? 1000000 : 0), size));
        }
        zip.write(version == 1 ? v1 : v2);
    }
    return 0;
}

int changed(const std::string& v1, const std::string& v2) {
    auto before = archive::readCentralDirectory(v1);
    auto after = archive::readCentralDirectory(v2);
    if (!before || !after) {
        std::fprintf(stderr, "cannot read the archives\n");
        return 1;
    }
    // Maps a name to its checksum and size, which is enough to compare entries without unpacking
    // either archive.
    std::map<std::string, std::pair<std::uint32_t, std::uint64_t>> old;
    for (const auto& e : *before) old[e.name] = {e.crc32, e.size};
    std::uint64_t files = 0, compressed = 0, uncompressed = 0;
    for (const auto& e : *after) {
        auto it = old.find(e.name);
        // An entry counts as unchanged when name, checksum and size all agree. Entries found in V1
        // alone are not counted, since the walk goes over V2.
        if (it != old.end() && it->second == std::pair{e.crc32, e.size}) continue;
        ++files;
        compressed += e.compressedSize;
        uncompressed += e.size;
    }
    std::printf("changed_files=%llu changed_compressed=%llu changed_uncompressed=%llu\n",
                static_cast<unsigned long long>(files), static_cast<unsigned long long>(compressed),
                static_cast<unsigned long long>(uncompressed));
    return 0;
}

// The disk the launcher's own working folders take, sampled while the
// engine works: what an installation needs beyond the installed files.
class ExtraDiskSampler {
public:
    // Takes the path by value and moves it into the thread's function, so sampling does not depend
    // on the caller's string. It starts at once and goes on until peak() or the destructor.
    explicit ExtraDiskSampler(fs::path installDir)
        : thread_([this, dir = std::move(installDir)](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  // Both folders are read in one round and added up, because they may hold data at
                  // the same time.
                  const auto [blocks, bytes] = sizes(dir / ".tarvine" / "staging");
                  const auto [archiveBlocks, archiveBytes] = sizes(dir / ".download");
                  // Load, compare and store are separate steps, which is enough here because this
                  // thread is the sole writer. The two peaks are kept apart and may come from
                  // different rounds.
                  peak_.store(std::max(peak_.load(), blocks + archiveBlocks));
                  peakBytes_.store(std::max(peakBytes_.load(), bytes + archiveBytes));
                  // A peak that comes and goes between two rounds is missed, so the result is a
                  // lower bound at this resolution.
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    // The most disk taken at once, in allocated blocks and in file sizes.
    std::pair<std::uint64_t, std::uint64_t> peak() {
        // Stops and joins before reading, so the last round is included. The joinable check makes
        // a second call harmless.
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
        return {peak_.load(), peakBytes_.load()};
    }

private:
    static std::pair<std::uint64_t, std::uint64_t> sizes(const fs::path& dir) {
        std::uint64_t blocks = 0, bytes = 0;
        std::error_code ec;
        // A missing folder sets ec and gives zeros, as happens before the engine creates it. The
        // walk does not enter subfolders, and an error on the way ends it with the sums so far.
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            struct stat st {};
            // A file may vanish between the listing and this call; it is then skipped. lstat
            // measures a symbolic link itself, not its target.
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            // st_blocks counts units of 512 bytes whatever the file system's block size. A
            // 100-byte file in one 4 KiB block has 8 of them and adds 4096 here but 100 to bytes;
            // a sparse file can go the other way.
            blocks += static_cast<std::uint64_t>(st.st_blocks) * 512;
            bytes += static_cast<std::uint64_t>(st.st_size);
        }
        return {blocks, bytes};
    }
    std::atomic<std::uint64_t> peak_{0};
    std::atomic<std::uint64_t> peakBytes_{0};
    // Declared last so that both counters exist before the thread starts. It is also destroyed
    // first, and a jthread's destructor requests the stop and joins, so an early return in a
    // caller cannot leave it sampling.
    std::jthread thread_;
};

// Sets up settings and an updater for one run. The progress callback keeps a pointer to this
// object, so it has to stay where it was built; the mutex member already rules out copying and
// moving.
struct Engine {
    explicit Engine(const std::string& dist, const std::string& installDir) {
        config::LauncherConfig c;
        c.DistServerURL = dist;
        c.InstallPath = installDir;
        // Appends to the folder's name, so the settings file lies beside the installation and not
        // in it: /tmp/a gives /tmp/a.launcher.json.
        c.filePath = installDir + ".launcher.json";
        c.CurrentVersion = "";
        settings = std::make_shared<config::SharedConfig>(c);
        // Without a record the version stays empty, as for a first installation.
        if (auto record = fs::path(installDir) / ".tarvine" / "record.json"; fs::exists(record)) {
            // An installed build: the record names its version.
            std::ifstream in(record);
            c.CurrentVersion = nlohmann::json::parse(in).value("version", "");
            // Replaces the settings before the updater is built from them, so the updater starts
            // out with the recorded version.
            settings = std::make_shared<config::SharedConfig>(c);
        }
        updater = std::make_unique<updater::Updater>(settings, [this](const updater::Progress& p) {
            std::lock_guard lock(mutex);
            // Other stages are ignored, so their reports cannot overwrite the figure. It is the
            // last value reported, not a sum over reports.
            if (p.Stage == "downloading") fetched = p.BytesDownloaded;
        });
    }
    std::int64_t bytesFetched() {
        std::lock_guard lock(mutex);
        return fetched;
    }
    std::shared_ptr<config::SharedConfig> settings;
    std::unique_ptr<updater::Updater> updater;
    std::mutex mutex;
    std::int64_t fetched = 0;  // guarded by mutex
};

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int install(const std::string& dist, const std::string& version, const std::string& dir) {
    Engine engine(dist, dir);
    auto latest = engine.updater->CheckLatest();
    // Covers a failed check, a server with nothing to offer and a different build, so the figures
    // cannot belong to another version than the one asked for.
    if (!latest || !*latest || (*latest)->Version != version) {
        std::fprintf(stderr, "the server does not offer %s\n", version.c_str());
        return 1;
    }
    // What the update check tells the player, before the update is started.
    auto planned = engine.updater->DownloadSize(**latest);
    // Started before the clock, and its peak is read after the clock has stopped, so waiting for
    // the sampling thread to end does not lengthen the measured time.
    ExtraDiskSampler disk(dir);
    const auto start = Clock::now();
    auto result = engine.updater->Download({}, **latest);
    const double seconds = since(start);
    const auto [extraDisk, extraBytes] = disk.peak();
    if (!result) {
        std::fprintf(stderr, "install failed: %s\n", result.error().message().c_str());
        return 1;
    }
    // planned is -1 when the size could not be worked out; the installation is measured all the
    // same. A failed run returns earlier and prints no figures.
    std::printf("seconds=%.3f fetched=%lld planned=%lld peak_rss_kib=%ld peak_extra_disk=%llu peak_extra_bytes=%llu\n",
                seconds, static_cast<long long>(engine.bytesFetched()), static_cast<long long>(planned ? *planned : -1),
                peakRssKiB(), static_cast<unsigned long long>(extraDisk), static_cast<unsigned long long>(extraBytes));
    return 0;
}

int full(const std::string& dist, const std::string& version, const std::string& sha, std::int64_t size,
         const std::string& dir) {
    Engine engine(dist, dir);
    ExtraDiskSampler disk(dir);
    const auto start = Clock::now();
    // Passes version, digest and size straight from the command line, without asking the server
    // for its latest build as install does.
    auto result = engine.updater->Download({}, version, sha, size);
    const double seconds = since(start);
    const auto [extraDisk, extraBytes] = disk.peak();
    if (!result) {
        std::fprintf(stderr, "install failed: %s\n", result.error().message().c_str());
        return 1;
    }
    (void)extraBytes;
    std::printf("seconds=%.3f fetched=%lld peak_rss_kib=%ld peak_extra_disk=%llu\n", seconds,
                static_cast<long long>(engine.bytesFetched()), peakRssKiB(),
                static_cast<unsigned long long>(extraDisk));
    return 0;
}

int verify(const std::string& dist, const std::string& dir) {
    Engine engine(dist, dir);
    auto latest = engine.updater->CheckLatest();
    updater::Updater::RepairOffer build;
    // If the check fails or offers nothing, the offer stays default-constructed and Verify runs
    // with that.
    if (latest && *latest) build.build = **latest;
    // The clock starts after the server has been asked, so that request is not part of the figure.
    const auto start = Clock::now();
    auto result = engine.updater->Verify({}, build, nullptr, nullptr);
    const double seconds = since(start);
    if (!result) {
        std::fprintf(stderr, "verify failed: %s\n", result.error().message().c_str());
        return 1;
    }
    std::printf("seconds=%.3f files=%zu repaired=%zu peak_rss_kib=%ld\n", seconds, result->filesChecked,
                result->filesRepaired, peakRssKiB());
    return 0;
}

// One budget of bytes per second shared by every connection of the relay.
class RateCap {
public:
    explicit RateCap(double bytesPerSecond) : rate_(bytesPerSecond) {}
    // Waits until `n` more bytes may pass.
    void take(std::size_t n) {
        // A rate of zero or less means no cap, and returning here also avoids the division by it
        // below.
        if (rate_ <= 0) return;
        Clock::time_point due;
        {
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            if (next_ < now - std::chrono::milliseconds(20)) next_ = now - std::chrono::milliseconds(20);  // no saved-up burst
            // Books this piece behind those already booked. At 1000000 bytes/s a piece of 65536
            // takes 65.5 ms; after an idle second the line restarts 20 ms in the past, so the
            // piece is due in 45.5 ms.
            next_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n / rate_));
            due = next_;
        }
        // Sleeps with the mutex released, so other connections can book their own later slots
        // meanwhile.
        std::this_thread::sleep_until(due);
    }

private:
    double rate_;
    std::mutex mutex_;
    Clock::time_point next_ = Clock::now();  // guarded by mutex_
};

// Copies one direction until it ends; a null cap leaves it unmetered. Nothing is read while take
// waits, so the socket buffers fill and TCP slows the sender down to the capped rate.
void relay(int from, int to, RateCap* cap) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        // End of stream and a read error both lead to the half-close at the bottom, which passes
        // the end on while the opposite direction can still finish.
        if (n <= 0) break;
        if (cap) cap->take(static_cast<std::size_t>(n));
        for (ssize_t sent = 0; sent < n;) {
            const ssize_t w = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
            // The receiver is gone, so the source is shut down both ways: its sender stops, and
            // the opposite relay can no longer write to it.
            if (w <= 0) {
                ::shutdown(from, SHUT_RDWR);
                return;
            }
            sent += w;
        }
    }
    ::shutdown(to, SHUT_WR);
}

int proxy(int port, int upstream, double rate) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
        std::perror("proxy");
        return 1;
    }
    std::printf("ready\n");
    // Output to a pipe is held in a buffer, so without the flush a waiting script would not see
    // the line.
    std::fflush(stdout);
    // Detached threads refer to this object; the loop below has no exit, so it outlives them.
    RateCap cap(rate);  // downstream only: what the origin sends
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        // The descriptor is captured by value because the loop's variable is gone by the next
        // round.
        std::thread([client, upstream, &cap] {
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(static_cast<std::uint16_t>(upstream));
            if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                // Uploads run on a second thread and downloads on this one. The join comes before
                // both closes, so neither descriptor is closed while a relay still uses it. If the
                // connect fails, the client just sees its connection end.
                std::thread up(relay, client, server, nullptr);
                relay(server, client, &cap);
                up.join();
            }
            ::close(server);
            ::close(client);
        }).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // An unknown mode or a wrong argument count falls through to the usage text and exit code 2;
    // the modes themselves return 1 on failure.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 5) return make(argv[2], argv[3], std::atof(argv[4]));
    if (mode == "changed" && argc == 4) return changed(argv[2], argv[3]);
    if (mode == "install" && argc == 5) return install(argv[2], argv[3], argv[4]);
    if (mode == "full" && argc == 7) return full(argv[2], argv[3], argv[4], std::atoll(argv[5]), argv[6]);
    if (mode == "verify" && argc == 4) return verify(argv[2], argv[3]);
    if (mode == "proxy" && argc == 5) return proxy(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
    std::fprintf(stderr,
                 "usage: %s make V1 V2 SCALE | changed V1 V2 | install DIST VERSION DIR\n"
                 "       | full DIST VERSION SHA SIZE DIR | verify DIST DIR | proxy PORT UPSTREAM_PORT RATE\n",
                 argv[0]);
    return 2;
}
