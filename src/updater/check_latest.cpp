// The update check: the newest build the distribution server offers for this
// platform. The answer's body is read by latest_response.cpp.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/platform_word.hpp"
#include "net/http_client.hpp"
#include "net/time_limits.hpp"
#include "updater/first_json_value.hpp"
#include "updater/updater.hpp"

namespace updater {
namespace {

// A latest-build answer is a few hundred bytes; a body beyond this is cut off
// and only what arrived is parsed, so the first JSON value still counts when
// it fits.
constexpr std::size_t kLatestBodyLimit = 1u << 20;

// Reads no body of a 404, and of a 200 only up to the end of its first JSON
// value: a server or proxy that never ends the body cannot hold the check.
// A refusal of a channel (403, or 404 for a channel other than live) is read
// the same way, for the server's reason.
class LatestSink : public net::ResponseSink {
public:
    explicit LatestSink(bool readNotFound) : readNotFound_(readNotFound) {}
    core::Status onResponse(const net::Response& response) override {
        status = response.status;
        if (status != 200 && status != 403 && !(status == 404 && readNotFound_)) return stopReading();
        return {};
    }
    core::Status onBody(std::span<const char> bytes) override {
        const std::string_view piece(bytes.data(), bytes.size());
        const std::size_t wanted = value_.feed(piece).value_or(piece.size());
        const std::size_t room = kLatestBodyLimit - body.size();
        body.append(piece.substr(0, std::min(room, wanted)));
        if (value_.complete() || wanted > room) return stopReading();
        return {};
    }
    long status = 0;
    std::string body;

private:
    static core::Status stopReading() { return core::fail(net::answerRead()); }
    FirstJsonValue value_;
    bool readNotFound_;
};

// The "error" text of a refusal's JSON body; empty when it has none.
std::string refusalText(const std::string& body) {
    const auto document = nlohmann::json::parse(body, nullptr, false);
    if (!document.is_object()) return {};
    const auto error = document.find("error");
    return error != document.end() && error->is_string() ? error->get<std::string>() : std::string();
}

}  // namespace

core::Result<std::optional<LatestInfo>> Updater::CheckLatest(std::stop_token stop) { return CheckLatest(channel(), stop); }

void Updater::setChannel(ChannelChoice choice) {
    std::lock_guard lock(channelMutex_);
    channel_ = std::move(choice);
}

ChannelChoice Updater::channel() const {
    std::lock_guard lock(channelMutex_);
    return channel_;
}

core::Result<std::optional<LatestInfo>> Updater::CheckLatest(const ChannelChoice& choice, std::stop_token stop) {
    const auto settings = config_->get();
    if (!core::isChannelName(choice.name)) return core::fail(kNoSuchChannelText);
    const bool live = choice.name == core::kDefaultChannel;
    net::Request request;
    request.url = settings.DistServerURL + "/api/v1/builds/latest?platform=" + core::kPlatformWord;
    // Servers from before channels answer live without being asked for it.
    if (!live) request.url += "&channel=" + choice.name;
    if (!choice.code.empty()) {
        if (!net::fitsInHeader(choice.code)) return core::fail("the access code is not valid for this channel");
        request.headers = {{"X-Channel-Code", choice.code}};
        // The code is for this server only.
        request.followRedirects = false;
    }
    request.timeLimit = net::timeLimits().query;

    LatestSink sink(!live);
    auto head = net::perform(request, sink, stop);
    // A sink that stopped because it had read enough leaves an answer to judge.
    if (!head && !head.error().is(core::ErrorKind::AnswerRead))
        return core::wrapped("failed to check for updates", head.error());
    if (sink.status == 403) {
        const std::string reason = refusalText(sink.body);
        return core::fail(reason.empty() ? "server returned status 403" : reason);
    }
    // The server tells an unknown channel from a channel without a build only by its text.
    if (sink.status == 404 && !live && refusalText(sink.body) == kNoSuchChannelText)
        return core::fail(kNoSuchChannelText);
    if (sink.status == 404) return std::optional<LatestInfo>();
    if (sink.status != 200) return core::fail("server returned status " + std::to_string(sink.status));

    auto parsed = parseLatestResponse(sink.body);
    if (!parsed) return core::wrapped("failed to parse response", parsed.error());
    return std::optional<LatestInfo>(std::move(parsed->Data));
}

}  // namespace updater
