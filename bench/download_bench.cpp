// The download engine and the whole download journey, timed by phase, for
// bench/download.sh, which runs the peer tools on the same bytes.
//
//   bench_download transfer BASE VERSION SIZE SHA256|- INSTALL_DIR
//       one Download of the build VERSION from BASE into INSTALL_DIR; the
//       archive need not be a zip (the transfer and the digest are timed)
//   bench_download journey HOME
//       App::StartDownload with the settings under HOME, until download:complete
//
// Prints one line "key=value ..." with seconds per phase and the peak RSS.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <condition_variable>
#include <string>

#include "app/app.hpp"
#include "config/shared_config.hpp"
#include "lib/peak_rss.hpp"
#include "updater/updater.hpp"

namespace {

using bench::peakRssKiB;

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start, Clock::time_point t) { return std::chrono::duration<double>(t - start).count(); }

// Remembers when each stage first showed up.
struct Phases {
    Clock::time_point start = Clock::now();
    Clock::time_point verifying{}, extracting{}, end{};
    std::size_t records = 0;
    void note(const updater::Progress& p) {
        ++records;
        auto now = Clock::now();
        if (p.Stage == "verifying" && verifying == Clock::time_point{}) verifying = now;
        if (p.Stage == "extracting" && extracting == Clock::time_point{}) extracting = now;
    }
    void print(const std::string& outcome) const {
        std::printf("transfer=%.3f verify=%.3f extract=%.3f total=%.3f records=%zu peak_rss_kib=%ld outcome=%s\n",
                    since(start, verifying), since(verifying, extracting), since(extracting, end), since(start, end),
                    records, peakRssKiB(), outcome.c_str());
    }
};

int transfer(const std::string& base, const std::string& version, std::int64_t size, const std::string& sha,
             const std::string& installDir) {
    config::LauncherConfig c;
    c.DistServerURL = base;
    c.InstallPath = installDir;
    c.filePath = installDir + "/launcher.json";
    auto settings = std::make_shared<config::SharedConfig>(c);
    Phases phases;
    updater::Updater engine(settings, [&](const updater::Progress& p) { phases.note(p); });
    auto r = engine.Download({}, version, sha, size);
    phases.end = Clock::now();
    phases.print(r ? "complete" : "\"" + r.error().message() + "\"");
    return 0;
}

class BenchContext : public bridge::Context {
public:
    void emit(const std::string& name) override { emit(name, nullptr); }
    void emit(const std::string& name, const nlohmann::json& arg) override {
        std::lock_guard lock(mutex_);
        if (name == "download:progress") {
            updater::Progress p;
            p.Stage = arg["stage"].get<std::string>();
            phases.note(p);
        } else if (name == "download:complete" || name == "download:error") {
            phases.end = Clock::now();
            outcome = name == "download:complete" ? "complete" : "\"" + arg.get<std::string>() + "\"";
            done_.notify_all();
        }
    }
    void minimise() override {}
    void toggleMaximise() override {}
    void quit() override {}
    core::Result<std::string> chooseDirectory(const bridge::DirectoryDialog&) override { return std::string(); }
    core::Result<std::string> chooseFile(const bridge::FileDialog&) override { return std::string(); }

    void wait() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return !outcome.empty(); });
    }

    Phases phases;
    std::string outcome;

private:
    std::mutex mutex_;
    std::condition_variable done_;
};

int journey(const std::string& home) {
    ::setenv("HOME", home.c_str(), 1);
    BenchContext ctx;
    app::App service;
    service.startup(ctx);
    ctx.phases.start = Clock::now();
    if (auto started = service.StartDownload(); !started) {
        std::fprintf(stderr, "StartDownload: %s\n", started.error().message().c_str());
        return 1;
    }
    ctx.wait();
    ctx.phases.print(ctx.outcome);
    return ctx.outcome == "complete" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "transfer" && argc == 7)
        return transfer(argv[2], argv[3], std::atoll(argv[4]), std::strcmp(argv[5], "-") == 0 ? "" : argv[5], argv[6]);
    if (mode == "journey" && argc == 3) return journey(argv[2]);
    std::fprintf(stderr,
                 "usage: %s transfer BASE VERSION SIZE SHA256|- INSTALL_DIR\n"
                 "       %s journey HOME\n",
                 argv[0], argv[0]);
    return 2;
}
