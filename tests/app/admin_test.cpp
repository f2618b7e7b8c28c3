#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "publishing_env.hpp"
#include "support/multipart_fixture.hpp"

namespace {

using publishing_test::PublishingEnv;
using publishing_test::readFile;
namespace fs = std::filesystem;
using testing_support::MultipartServer;

class AdminTest : public PublishingEnv {
protected:
    app::App& startAgainst(const std::string& url) {
        writeSettings({{"dist_server_url", url}});
        return start();
    }
};

TEST_F(AdminTest, KeysThatCannotBeSentAreRefusedWithoutAsking) {
    MultipartServer server;
    auto& app = startAgainst(server.url());
    for (const std::string key : {std::string(), std::string("abc\r\nX-Injected: 1"), std::string("a\nb"),
                                  std::string("a\0b", 3)}) {
        EXPECT_FALSE(app.SetAdminKey(key));
    }
    EXPECT_FALSE(app.IsAdmin());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AdminTest, ConfirmedKeyIsHeldNowAndAfterARestartButNeverInTheFile) {
    MultipartServer server;
    auto& app = startAgainst(server.url());
    ASSERT_FALSE(app.IsAdmin());

    const std::string key = "Adm1n key/with+symbols";
    ASSERT_TRUE(app.SetAdminKey(key));
    EXPECT_TRUE(app.IsAdmin());

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/v1/builds/manifest");
    EXPECT_EQ(requests[0].header("X-Admin-Key"), key);

    // Saved at once, without the key; nothing under HOME holds it in the clear.
    ASSERT_TRUE(fs::exists(settingsPath()));
    EXPECT_EQ(readFile(settingsPath()).find("admin_key"), std::string::npos);
    EXPECT_FALSE(homeContains(key));
    EXPECT_EQ(storedKey(), key);

    auto& restarted = start();
    EXPECT_TRUE(restarted.IsAdmin());
    EXPECT_EQ(restarted.settings()->get().AdminKey, key);
}

TEST_F(AdminTest, RejectedOrUnansweredProbeLeavesTheHeldKeyAsItWas) {
    MultipartServer server;
    auto& app = startAgainst(server.url());

    // From no key: still none.
    server.answer(401, "no");
    EXPECT_FALSE(app.SetAdminKey("wrong"));
    EXPECT_FALSE(app.IsAdmin());

    server.answer(200);
    ASSERT_TRUE(app.SetAdminKey("good"));

    for (int status : {401, 403, 404, 500, 204}) {
        server.answer(status, "refused");
        EXPECT_FALSE(app.SetAdminKey("other")) << status;
        EXPECT_TRUE(app.IsAdmin()) << status;
        EXPECT_EQ(app.settings()->get().AdminKey, "good") << status;
    }
    EXPECT_EQ(storedKey(), "good");

    // A server that cannot be reached is a refusal like any other.
    app.SetDistServerURL("http://127.0.0.1:1");
    EXPECT_FALSE(app.SetAdminKey("other"));
    EXPECT_EQ(app.settings()->get().AdminKey, "good");
}

TEST_F(AdminTest, ProbeAddressIsPlainConcatenation) {
    MultipartServer server;
    auto& app = startAgainst(server.url() + "/");
    ASSERT_TRUE(app.SetAdminKey("k"));
    EXPECT_EQ(server.requests().at(0).path, "//api/v1/builds/manifest");
}

TEST_F(AdminTest, RedirectedProbeIsARefusalAndTheKeyStaysHome) {
    MultipartServer elsewhere;
    MultipartServer server;
    server.answer(302, "", {{"Location", elsewhere.url() + "/api/v1/builds/manifest"}});
    auto& app = startAgainst(server.url());
    EXPECT_FALSE(app.SetAdminKey("k"));
    EXPECT_FALSE(app.IsAdmin());
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(AdminTest, KeyOfAnOlderSettingsFileMovesIntoTheStore) {
    writeSettings({{"dist_server_url", "http://127.0.0.1:1"}, {"admin_key", "legacy-key"}, {"install_path", "/games"}});
    auto& app = start();
    EXPECT_TRUE(app.IsAdmin());
    EXPECT_EQ(storedKey(), "legacy-key");
    // The clear copy is gone from the file; the other settings stay.
    const std::string text = readFile(settingsPath());
    EXPECT_EQ(text.find("admin_key"), std::string::npos);
    EXPECT_EQ(text.find("legacy-key"), std::string::npos);
    EXPECT_NE(text.find("/games"), std::string::npos);

    EXPECT_TRUE(start().IsAdmin());
}

TEST_F(AdminTest, StoredKeyIsHeldAtStartUp) {
    ASSERT_TRUE(platform::makeSystemStore(entry())->set("from-the-keyring").has_value());
    writeSettings({{"dist_server_url", "http://127.0.0.1:1"}});
    EXPECT_EQ(start().settings()->get().AdminKey, "from-the-keyring");
}

// Without a credential store the key is kept in a file of the launcher's own
// beside launcher.json, readable only by the user, and survives a restart; a
// later start whose store answers moves it in and removes the file.
TEST_F(AdminTest, WithoutAStoreTheKeyIsKeptInAFileUntilAStoreAnswers) {
    // A fresh process whose session bus leads nowhere: this process's bus
    // connection would be reused. It keeps its keys in this test's HOME.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from its start: it must not replace the
    // parent's HOME here with its own.
    setenv("TARVINE_TEST_SHARED_HOME", home_.c_str(), 0);
    EXPECT_EXIT(
        {
            fs::remove_all(home_);  // the child's own, made by its SetUp
            home_ = std::getenv("TARVINE_TEST_SHARED_HOME");
            setenv("HOME", home_.c_str(), 1);
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarvine-bus", 1);
            const fs::path file = settingsPath().parent_path() / "admin-key";
            std::string failed;
            auto check = [&](bool ok, const char* what) {
                if (!ok && failed.empty()) failed = what;
            };

            // A key from an earlier release's settings file, then one confirmed now.
            writeSettings({{"admin_key", "legacy-key"}, {"install_path", "/games"}});
            testing::internal::CaptureStderr();
            check(start().IsAdmin(), "legacy key held");
            check(readFile(file) == "legacy-key", "legacy key in the file");
            check(readFile(settingsPath()).find("legacy-key") == std::string::npos, "legacy key left the settings");

            MultipartServer server;
            app_->SetDistServerURL(server.url());
            check(app_->SetAdminKey("new-key"), "key confirmed");
            check(readFile(file) == "new-key", "new key in the file");
            struct stat st{};
            check(::stat(file.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600, "file readable by the user only");
            check(start().settings()->get().AdminKey == "new-key", "key held after a restart");
            check(readFile(settingsPath()).find("new-key") == std::string::npos, "never in the settings file");
            const std::string said = testing::internal::GetCapturedStderr();
            const std::string notice = "no credential store was found";
            const auto first = said.find(notice);
            check(first != std::string::npos && said.find(notice, first + 1) == std::string::npos, "said once");

            app_.reset();
            if (!failed.empty()) std::cerr << said;
            std::cerr << (failed.empty() ? "kept in the file" : "broken: " + failed) << std::endl;
            std::exit(failed.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "kept in the file");
    unsetenv("TARVINE_TEST_SHARED_HOME");

    // Here the store answers.
    const fs::path file = settingsPath().parent_path() / "admin-key";
    ASSERT_TRUE(fs::exists(file));
    auto& app = start();
    EXPECT_EQ(app.settings()->get().AdminKey, "new-key");
    EXPECT_EQ(storedKey(), "new-key");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(start().IsAdmin());
}

}  // namespace
