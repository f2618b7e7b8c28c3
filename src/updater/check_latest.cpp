// The update check: the newest build the distribution server offers for this
// platform. The answer's body is read by latest_response.cpp.
#include <algorithm>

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
class LatestSink : public net::ResponseSink {
public:
    core::Status onResponse(const net::Response& response) override {
        status = response.status;
        if (status != 200) return stopReading();
        return {};
    }
    core::Status onBody(std::span<const char> bytes) override {
        const std::string_view piece(bytes.data(), bytes.size());
        const std::size_t wanted = value.feed(piece).value_or(piece.size());
        const std::size_t room = kLatestBodyLimit - body.size();
        body.append(piece.substr(0, std::min(room, wanted)));
        if (value.complete() || wanted > room) return stopReading();
        return {};
    }
    long status = 0;
    std::string body;

private:
    static core::Status stopReading() { return core::fail(net::answerRead()); }
    FirstJsonValue value;
};

}  // namespace

core::Result<std::optional<LatestInfo>> Updater::CheckLatest(std::stop_token stop) {
    const auto settings = config->get();
    net::Request request;
    request.url = settings.DistServerURL + "/api/v1/builds/latest?platform=" + core::kPlatformWord;
    request.timeLimit = net::timeLimits().query;

    LatestSink sink;
    auto head = net::perform(request, sink, stop);
    // A sink that stopped because it had read enough leaves an answer to judge.
    if (!head && !head.error().is(core::ErrorKind::answerRead))
        return core::wrapped("failed to check for updates", head.error());
    if (sink.status == 404) return std::optional<LatestInfo>();
    if (sink.status != 200) return core::fail("server returned status " + std::to_string(sink.status));

    auto parsed = parseLatestResponse(sink.body);
    if (!parsed) return core::wrapped("failed to parse response", parsed.error());
    return std::optional<LatestInfo>(std::move(parsed->Data));
}

}  // namespace updater
