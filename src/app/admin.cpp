// Admin access: the key the distribution server confirms, kept across runs in
// the operating system's credential store (or, without one, in a file of its
// own beside the settings) and never in the settings file.
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app/app.hpp"
#include "build_info.hpp"
#include "net/http_client.hpp"
#include "net/time_limits.hpp"
#include "platform/credential_store.hpp"

namespace app {
namespace {

// Test builds can give each launcher its own entry, so that test runs sharing
// one session keyring never see each other's keys.
platform::CredentialEntry credentialEntry() {
    platform::CredentialEntry entry = platform::defaultCredentialEntry();
    if constexpr (build_info::kTestOverrides) {
        if (const char* account = std::getenv("TARVINE_CREDENTIAL_ACCOUNT"); account && *account)
            entry.account = account;
    }
    return entry;
}

// Only the status matters; the body is never read.
class StatusOnly final : public net::ResponseSink {
public:
    core::Status onResponse(const net::Response& response) override {
        status = response.status;
        return core::fail(net::answerRead());
    }
    core::Status onBody(std::span<const char>) override { return core::fail(net::answerRead()); }
    std::optional<long> status;
};

// Beside launcher.json, in the launcher's own directory.
std::string adminKeyFilePath(const std::string& settingsPath) {
    const std::filesystem::path directory = std::filesystem::path(settingsPath).parent_path();
    return (directory / "admin-key").string();
}

}  // namespace

void App::loadAdminKey() {
    if (!credentials_)
        credentials_ = platform::makeCredentialStore(credentialEntry(), adminKeyFilePath(config_->get().filePath));

    const std::string fromFile = config_->get().AdminKey;
    if (!fromFile.empty()) {
        // A settings file of an earlier release carried the key in the clear:
        // it moves into the store (or the key file beside), and once it is
        // kept there the settings file is rewritten without it at once rather
        // than at the next save.
        if (credentials_->set(fromFile) && credentials_->persistent()) (void)config_->save();
        return;
    }
    auto stored = credentials_->get();
    if (stored && *stored && !(*stored)->empty())
        config_->modify([&](config::LauncherConfig& c) { c.AdminKey = **stored; });
}

bool App::SetAdminKey(const std::string& key) {
    if (key.empty() || !net::fitsInHeader(key)) return false;

    net::Request probe;
    probe.method = "GET";
    probe.url = config_->get().DistServerURL + "/api/v1/builds/manifest";
    probe.headers = {{"X-Admin-Key", key}};
    // The key must not follow a redirect to another address.
    probe.followRedirects = false;
    // A server that accepts and never answers must not hold the dialog open.
    probe.timeLimit = net::timeLimits().query;

    StatusOnly answer;
    (void)net::perform(probe, answer);
    if (answer.status != 200L) return false;

    config_->modify([&](config::LauncherConfig& c) { c.AdminKey = key; });
    // Without a store the key goes to the file beside the settings.
    if (credentials_) (void)credentials_->set(key);
    (void)config_->save();
    return true;
}

bool App::IsAdmin() const { return !config_->get().AdminKey.empty(); }

}  // namespace app
