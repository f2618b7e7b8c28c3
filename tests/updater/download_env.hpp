// What the download engine's tests share: a scratch install directory and
// settings file, a loopback distribution server, a small real build archive,
// and an Updater that records its progress.
#pragma once

#include <mutex>
#include <random>
#include <vector>

#include "config/shared_config.hpp"
#include "net/retry.hpp"
#include "net/time_limits.hpp"
#include "support/fake_dist_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "updater/updater.hpp"

namespace download_env {

namespace fs = std::filesystem;
using testing_support::FakeDistServer;
using testing_support::TempDir;
using testing_support::ZipBuilder;

// Bytes that do not compress, so the archive is about as large as its contents.
inline std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// A game build: the bundle with its executable, and a data file large enough
// that a transfer can be cut in the middle.
inline std::string buildArchive(const fs::path& scratch, const std::string& label, std::size_t dataBytes = 300000) {
    ZipBuilder zip;
    zip.directory("Tarvine.app/");
    zip.directory("Tarvine.app/Contents/");
    zip.directory("Tarvine.app/Contents/MacOS/");
    zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\necho " + label + "\n", 0100755);
    zip.file("Tarvine.app/Contents/Resources/data.bin", noise(dataBytes, static_cast<unsigned>(label.size())));
    zip.file("version.txt", label);
    auto path = scratch / ("archive-" + label + ".zip");
    zip.write(path);
    return testing_support::readFile(path);
}

class Env {
public:
    // Retries come quickly here; a test that cares about the waits sets its own.
    static net::RetrySchedule quickRetries() { return net::RetrySchedule{{std::chrono::milliseconds(20)}, std::chrono::seconds(3)}; }

    Env() {
        net::setRetrySchedule(quickRetries());
        net::setTimeLimits(net::TimeLimits{});
        config::LauncherConfig c;
        c.DistServerURL = server.url();
        c.InstallPath = (dir / "Games/Tarvine").string();
        c.CurrentVersion = "0.9";
        c.filePath = (dir / "settings/launcher.json").string();
        settings = std::make_shared<config::SharedConfig>(c);
        restartEngine();
    }

    // A new engine on the same settings, as a launcher started again has:
    // nothing it held in memory survives.
    void restartEngine() {
        engine = std::make_unique<updater::Updater>(settings, [this](const updater::Progress& p) {
            std::lock_guard lock(mutex);
            records.push_back(p);
        });
    }

    fs::path installDir() const { return dir / "Games/Tarvine"; }
    fs::path stagingDir() const { return installDir() / ".download"; }
    fs::path partialFile(const std::string& version) const { return stagingDir() / (version + "_macos.zip.partial"); }
    fs::path stagedArchive(const std::string& version) const { return stagingDir() / (version + "_macos.zip"); }

    std::vector<updater::Progress> progress() {
        std::lock_guard lock(mutex);
        return records;
    }
    std::vector<std::string> stages() {
        std::vector<std::string> out;
        for (const auto& p : progress()) out.push_back(p.Stage);
        return out;
    }
    void clearProgress() {
        std::lock_guard lock(mutex);
        records.clear();
    }

    // One Download of whatever the server says is the latest build, as the service runs it.
    core::Status download(std::stop_token stop = {}) {
        auto latest = engine->CheckLatest();
        if (!latest) return core::fail(latest.error());
        if (!*latest) return core::fail("nothing published");
        return engine->Download(stop, (*latest)->Version, (*latest)->SHA256, (*latest)->Size);
    }

    TempDir dir;
    FakeDistServer server;
    std::shared_ptr<config::SharedConfig> settings;
    std::unique_ptr<updater::Updater> engine;
    std::mutex mutex;
    std::vector<updater::Progress> records;
};

}  // namespace download_env
