// A private world for one test of the publishing operations: its own HOME (and
// so its own settings file), its own credential store entry in the session
// keyring, a recording shell context, and an App started on them.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "platform/credential_store.hpp"
#include "support/activity_recorder.hpp"
#include "support/recording_context.hpp"
#include "support/temp_dir.hpp"

namespace publishing_test {

namespace fs = std::filesystem;

using testing_support::readFile;
using testing_support::writeFile;

class PublishingEnv : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) savedHome_ = home;
        char pattern[] = "/tmp/tarvine-publishing-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        setenv("HOME", home_.c_str(), 1);
        static std::atomic<int> counter{0};
        account_ = "test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        setenv("TARVINE_CREDENTIAL_ACCOUNT", account_.c_str(), 1);
    }

    void TearDown() override {
        app_.reset();
        if (auto store = platform::makeSystemStore(entry())) (void)store->erase();
        fs::remove_all(home_);
        // Later tests in this process see the environment they started with.
        if (savedHome_) setenv("HOME", savedHome_->c_str(), 1);
        else unsetenv("HOME");
        unsetenv("TARVINE_CREDENTIAL_ACCOUNT");
    }

    platform::CredentialEntry entry() const { return {platform::defaultCredentialEntry().service, account_}; }

    // What the launcher's credential store entry holds now.
    std::optional<std::string> storedKey() const {
        auto got = platform::makeSystemStore(entry())->get();
        EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
        return got ? *got : std::nullopt;
    }

    fs::path settingsPath() const { return home_ / "Library" / "Application Support" / "Tarvine" / "launcher.json"; }

    void writeSettings(const nlohmann::json& document) { writeFile(settingsPath(), document.dump(2)); }

    // Starts (or restarts, as the next run of the launcher would) the service.
    app::App& start() {
        app_.reset();
        ctx_ = std::make_unique<testing_support::RecordingContext>();
        app_ = std::make_unique<app::App>(activities_.starter());
        app_->startup(*ctx_);
        return *app_;
    }

    // True when any file under HOME holds `text`.
    bool homeContains(const std::string& text) const {
        for (const auto& e : fs::recursive_directory_iterator(home_))
            if (e.is_regular_file() && readFile(e.path()).find(text) != std::string::npos) return true;
        return false;
    }

    testing_support::ActivityRecorder activities_;  // what the service told the system
    fs::path home_;
    std::optional<std::string> savedHome_;
    std::string account_;
    std::unique_ptr<testing_support::RecordingContext> ctx_;
    std::unique_ptr<app::App> app_;
};

}  // namespace publishing_test
