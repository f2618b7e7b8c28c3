// Release channels: the one this launcher follows (preferences.json) with a
// private channel's access code (kept as the admin key is), the public ones
// the server lists, and, for the admin view, the builds a channel holds and
// moving a channel onto another of them.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/app.hpp"
#include "build_info.hpp"
#include "config/channel_setting.hpp"
#include "core/channel_name.hpp"
#include "net/http_client.hpp"
#include "net/time_limits.hpp"
#include "platform/credential_store.hpp"
#include "release/trusted_keys.hpp"
#include "updater/updater.hpp"

namespace app {
namespace {

// The channel code's own entry beside the admin key's; test builds give each
// launcher its own, as they do for the key.
platform::CredentialEntry channelCodeEntry() {
    platform::CredentialEntry entry = platform::defaultCredentialEntry();
    entry.account = "channel-code";
    if constexpr (build_info::kTestOverrides) {
        if (const char* account = std::getenv("TARVINE_CREDENTIAL_ACCOUNT"); account && *account)
            entry.account = std::string(account) + "-channel-code";
    }
    return entry;
}

std::string channelCodeFilePath(const std::string& settingsPath) {
    return (std::filesystem::path(settingsPath).parent_path() / "channel-code").string();
}

// Listings and moves are small JSON answers.
constexpr std::size_t kAnswerLimit = 4u << 20;

// The "data" of a {"status":"ok","data":...} answer, or the server's reason.
core::Result<nlohmann::json> dataOf(const core::Result<net::BufferedResponse>& answer, const std::string& what) {
    if (!answer) return core::wrapped(what, answer.error());
    const auto document = nlohmann::json::parse(answer->body, nullptr, false);
    if (answer->head.status != 200) {
        if (answer->head.status == 401) return core::fail(what + ": the admin key was not accepted");
        if (document.is_object() && document.contains("error") && document["error"].is_string())
            return core::fail(document["error"].get<std::string>());
        return core::fail(what + ": server returned status " + std::to_string(answer->head.status));
    }
    if (!document.is_object() || !document.contains("data"))
        return core::fail(what + ": the server's answer has no \"data\"");
    return document["data"];
}

net::Request adminRequest(const config::LauncherConfig& settings, std::string method, std::string path) {
    net::Request request;
    request.method = std::move(method);
    request.url = settings.DistServerURL + path;
    request.headers = {{"X-Admin-Key", settings.AdminKey}};
    // The key must not follow a redirect to another address.
    request.followRedirects = false;
    request.timeLimit = net::timeLimits().query;
    return request;
}

std::string promoteCommand(const std::string& platform, const std::string& version, const std::string& channel,
                           const std::string& from) {
    if (from.empty())
        return "tarvine-publish rollback --platform " + platform + " --channel " + channel + " --to " + version;
    return "tarvine-publish promote --platform " + platform + " --version " + version + " --from " + from + " --to " +
           channel;
}

}  // namespace

void App::loadChannel() {
    if (!channelCode_)
        channelCode_ = platform::makeCredentialStore(channelCodeEntry(), channelCodeFile());
    updater::ChannelChoice choice;
    choice.name = config::loadChannel(limitsFile_);
    if (auto stored = channelCode_->get(); stored && *stored) choice.code = **stored;
    updater_->setChannel(std::move(choice));
}

std::string App::channelCodeFile() const {
    return channelCodeFilePath(config_->get().filePath.empty() ? config::configFilePath() : config_->get().filePath);
}

nlohmann::json App::GetChannels() {
    const updater::ChannelChoice current = updater_->channel();
    nlohmann::json channels = nlohmann::json::array();
    net::Request request;
    request.url = config_->get().DistServerURL + "/api/v1/channels";
    request.timeLimit = net::timeLimits().query;
    const auto answer = net::fetch(request, {}, kAnswerLimit);
    // A server from before channels (no such route), or one that cannot be
    // asked now, still serves live.
    if (answer && answer->head.status == 200) {
        const auto document = nlohmann::json::parse(answer->body, nullptr, false);
        if (document.is_object() && document.contains("data") && document["data"].is_array()) {
            for (const auto& entry : document["data"]) {
                if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
                const std::string name = entry["name"].get<std::string>();
                if (core::isChannelName(name)) channels.push_back(name);
            }
        }
    }
    if (channels.empty()) channels.push_back(std::string(core::kDefaultChannel));
    return nlohmann::json{{"current", current.name}, {"channels", channels}, {"hasCode", !current.code.empty()}};
}

core::Result<UpdateInfo> App::SetChannel(const std::string& name, const std::string& code) {
    std::lock_guard lock(channelMutex_);
    if (!core::isChannelName(name)) return core::fail(std::string(updater::kNoSuchChannelText));
    updater::ChannelChoice choice{name, code};
    // Asked first with the code: a channel the server refuses leaves the old
    // setting exactly as it was.
    auto latest = updater_->CheckLatest(choice);
    if (!latest) return core::fail(latest.error());

    if (auto saved = config::saveChannel(limitsFile_, name); !saved) return core::fail(saved.error());
    // A public channel needs no code; the old one is not kept for it.
    if (code.empty()) {
        (void)channelCode_->erase();
    } else if (auto kept = channelCode_->set(code); !kept) {
        (void)config::saveChannel(limitsFile_, updater_->channel().name);
        return core::wrapped("the access code could not be kept", kept.error());
    }
    updater_->setChannel(choice);
    return offerOf(*latest, name);
}

core::Result<nlohmann::json> App::GetReleases(const std::string& platform, const std::string& channel) {
    const auto settings = config_->get();
    if (settings.AdminKey.empty()) return core::fail("sign in with the admin key first");
    if (!core::isChannelName(channel)) return core::fail(std::string(updater::kNoSuchChannelText));
    auto request = adminRequest(settings, "GET",
                                "/api/v1/builds?platform=" + net::escapeQueryValue(platform) + "&channel=" + channel);
    auto builds = dataOf(net::fetch(request, {}, kAnswerLimit), "failed to list the builds");
    if (!builds) return builds;
    if (!builds->is_array()) return core::fail("failed to list the builds: the server's answer is not a list");
    auto keys = release::trustedReleaseKeys();
    return nlohmann::json{{"platform", platform},
                          {"channel", channel},
                          {"builds", *builds},
                          {"signsReleases", keys && !keys->empty()}};
}

core::Result<nlohmann::json> App::MoveRelease(const std::string& platform, const std::string& version,
                                              const std::string& channel, const std::string& from) {
    // A move on a signed deployment needs a new statement, and only the
    // release key can sign one: the page never holds it.
    auto keys = release::trustedReleaseKeys();
    if (!keys) return core::fail(keys.error());
    if (!keys->empty())
        return core::fail("this deployment signs its releases: run " + promoteCommand(platform, version, channel, from) +
                          " instead");
    const auto settings = config_->get();
    if (settings.AdminKey.empty()) return core::fail("sign in with the admin key first");
    if (!core::isChannelName(channel) || (!from.empty() && !core::isChannelName(from)))
        return core::fail(std::string(updater::kNoSuchChannelText));

    nlohmann::json body{{"platform", platform}, {"version", version}, {"channel", channel}};
    if (!from.empty()) body["from"] = from;
    const std::string text = body.dump();
    auto request = adminRequest(settings, "POST", "/api/v1/channels/move");
    request.headers.emplace_back("Content-Type", "application/json");
    std::size_t sent = 0;
    request.body = [&](std::span<char> out) -> core::Result<std::size_t> {
        const std::size_t n = std::min(out.size(), text.size() - sent);
        std::copy_n(text.data() + sent, n, out.data());
        sent += n;
        return n;
    };
    request.bodySize = static_cast<std::int64_t>(text.size());
    return dataOf(net::fetch(request, {}, kAnswerLimit), "failed to move the channel");
}

}  // namespace app
