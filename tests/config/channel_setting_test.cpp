#include "config/channel_setting.hpp"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/transfer_limits.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

TEST(ChannelSetting, AnythingButAChannelNameReadsAsLive) {
    TempDir dir;
    const fs::path path = dir.path() / "preferences.json";
    EXPECT_EQ(config::loadChannel(path.string()), "live") << "no file";
    const std::pair<const char*, const char*> cases[] = {
        {R"({"channel":"beta"})", "beta"},
        {R"({"channel":"Beta"})", "live"},
        {R"({"channel":7})", "live"},
        {R"({"channel":""})", "live"},
        {R"(["beta"])", "live"},
        {"not json", "live"},
        {R"({"downloadBytesPerSecond":5})", "live"},
    };
    for (const auto& [text, channel] : cases) {
        writeFile(path, text);
        EXPECT_EQ(config::loadChannel(path.string()), channel) << text;
    }
}

// The file holds the transfer limits too: saving either keeps the other,
// also when both are saved at once.
TEST(ChannelSetting, SavingTheChannelOrTheLimitsKeepsTheOther) {
    TempDir dir;
    const std::string path = (dir.path() / "prefs/preferences.json").string();
    ASSERT_TRUE(config::saveTransferLimits(path, {1000, 2000}));
    ASSERT_TRUE(config::saveChannel(path, "beta"));
    EXPECT_EQ(config::loadChannel(path), "beta");
    EXPECT_EQ(config::loadTransferLimits(path).DownloadBytesPerSecond, 1000);
    ASSERT_TRUE(config::saveTransferLimits(path, {3000, 4000}));
    EXPECT_EQ(config::loadChannel(path), "beta");

    for (int round = 0; round < 20; ++round) {
        const std::string channel = round % 2 ? "beta" : "qa";
        std::thread limits([&] { (void)config::saveTransferLimits(path, {round, round}); });
        std::thread choice([&] { (void)config::saveChannel(path, channel); });
        limits.join();
        choice.join();
        EXPECT_EQ(config::loadChannel(path), channel);
        EXPECT_EQ(config::loadTransferLimits(path).UploadBytesPerSecond, round);
    }

    // Live is the default, and is not written down.
    ASSERT_TRUE(config::saveChannel(path, "live"));
    EXPECT_FALSE(nlohmann::json::parse(readFile(path)).contains("channel"));
    EXPECT_FALSE(config::saveChannel(path, "No Name"));
}

}  // namespace
