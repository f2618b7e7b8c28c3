// A private world for one test of the service against a loopback distribution
// server: its own HOME (and so its own settings file and install folder), its
// own credential store account, a recording shell context, and an App started
// on them.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "support/activity_recorder.hpp"
#include "support/fake_dist_server.hpp"
#include "support/recording_context.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace app_test {

class DistServiceEnv : public ::testing::Test {
protected:
    // `accountPrefix` names this suite's credential store accounts.
    explicit DistServiceEnv(std::string accountPrefix) : accountPrefix_(std::move(accountPrefix)) {}

    void SetUp() override {
        if (const char* h = std::getenv("HOME")) savedHome_ = h;
        ::setenv("HOME", home_.path().c_str(), 1);
        static std::atomic<int> counter{0};
        const std::string account =
            accountPrefix_ + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        ::setenv("TARVINE_CREDENTIAL_ACCOUNT", account.c_str(), 1);
        installDir_ = home_.path() / "Games" / "Tarvine";
    }
    void TearDown() override {
        service_.reset();
        // Later tests in this process see the HOME they started with.
        if (savedHome_)
            ::setenv("HOME", savedHome_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

    std::filesystem::path settingsPath() const {
        return home_.path() / "Library/Application Support/Tarvine/launcher.json";
    }
    // Settings pointing at the fixture's server and the private install folder.
    void writeSettings(const std::string& currentVersion) {
        nlohmann::json doc = {{"dist_server_url", server_.url()},
                              {"install_path", installDir_.string()},
                              {"current_version", currentVersion}};
        testing_support::writeFile(settingsPath(), doc.dump(2));
    }

    // Starts (or restarts, as the next run of the launcher would) the service.
    app::App& start() {
        service_.reset();
        ctx_ = std::make_unique<testing_support::RecordingContext>();
        service_ = std::make_unique<app::App>(activities_.starter());
        service_->startup(*ctx_);
        return *service_;
    }

    // The bytes of `zip`, written through a file under HOME named after `label`.
    std::string archiveBytes(const testing_support::ZipBuilder& zip, const std::string& label) const {
        const auto path = home_.path() / ("source-" + label + ".zip");
        zip.write(path);
        std::string bytes = testing_support::readFile(path);
        std::filesystem::remove(path);
        return bytes;
    }

    // The final events of download tasks, in order.
    std::vector<testing_support::RecordedEvent> outcomes() const {
        std::vector<testing_support::RecordedEvent> out;
        for (auto& e : ctx_->events())
            if (e.name == "download:complete" || e.name == "download:error") out.push_back(e);
        return out;
    }
    // Starts a download and returns its one final event.
    testing_support::RecordedEvent download(app::App& service) {
        const std::size_t before = outcomes().size();
        auto started = service.StartDownload();
        EXPECT_TRUE(started) << started.error().message();
        EXPECT_TRUE(ctx_->waitFor(std::vector<std::string>{"download:complete", "download:error"}, before + 1,
                                  std::chrono::seconds(60)));
        auto all = outcomes();
        return all.size() > before ? all[before] : testing_support::RecordedEvent{"<none>", std::nullopt};
    }

    testing_support::ActivityRecorder activities_;  // what the service told the system
    testing_support::TempDir home_;
    std::optional<std::string> savedHome_;
    std::filesystem::path installDir_;
    testing_support::FakeDistServer server_;
    std::unique_ptr<testing_support::RecordingContext> ctx_;
    std::unique_ptr<app::App> service_;

private:
    std::string accountPrefix_;
};

}  // namespace app_test
