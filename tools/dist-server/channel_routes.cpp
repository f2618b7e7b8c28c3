// The release channels' routes: the public channel list, the builds a
// platform holds and where the channels point, and moving a channel to a
// held build (promotion, rollback) without sending it again.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "http_front.hpp"
#include "release/upload_check.hpp"

namespace distserver {
namespace {

// A move names a build and a channel, and perhaps a statement: a few KiB.
constexpr std::size_t kMoveBodyMaxBytes = 64 * 1024;

constexpr const char* kNoSuchChannel = "no such channel";

std::string errorJson(std::string_view text) {
    return nlohmann::json{{"status", "error"}, {"error", text}}.dump();
}

// A string member of the move's body, or nothing when it is absent; a member
// of another type is an error, told apart by `wrongType`.
std::optional<std::string> member(const nlohmann::json& body, const char* name, bool& wrongType) {
    const auto it = body.find(name);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        wrongType = true;
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace

HttpFront::Result HttpFront::jsonError(Exchange& e, int status, std::string_view text) {
    return answer(e, status, errorJson(text), "application/json");
}

std::variant<std::string, std::pair<int, std::string>> HttpFront::requestedChannel(const Exchange& e) const {
    const char* asked = e.query("channel");
    if (asked == nullptr) return std::string(core::kDefaultChannel);
    const std::string name(asked);
    if (!core::isChannelName(name) || !channels_.knows(name)) return std::pair{404, std::string(kNoSuchChannel)};
    if (channels_.isPrivate(name)) {
        // Never logged, and compared only as a hash.
        const std::string_view code = e.header("X-Channel-Code");
        if (code.empty()) return std::pair{403, std::string("this channel needs an access code")};
        if (!channels_.opens(name, code))
            return std::pair{403, std::string("the access code is not valid for this channel")};
    }
    return name;
}

HttpFront::Result HttpFront::channelList(Exchange& e) {
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& name : channels_.publicNames()) list.push_back({{"name", name}});
    return answer(e, 200, nlohmann::json{{"status", "ok"}, {"data", std::move(list)}}.dump(), "application/json");
}

HttpFront::Result HttpFront::buildList(Exchange& e) {
    if (!keys_.accepts(e.header("X-Admin-Key"))) return jsonError(e, 401, "invalid admin key");
    const char* platform = e.query("platform");
    if (platform == nullptr) return jsonError(e, 400, "missing query parameter \"platform\"");
    if (!isKnownPlatform(platform)) return jsonError(e, 400, kPlatformProblem);
    const char* asked = e.query("channel");
    const std::string channel = asked ? asked : std::string(core::kDefaultChannel);
    if (!core::isChannelName(channel) || !channels_.knows(channel)) return jsonError(e, 404, kNoSuchChannel);

    const auto snapshot = store_.snapshot();
    nlohmann::json list = nlohmann::json::array();
    for (auto it = snapshot.builds.rbegin(); it != snapshot.builds.rend(); ++it) {
        const Build& b = *it;
        if (b.platform != platform) continue;
        nlohmann::json pointing = nlohmann::json::array();
        bool current = false;
        bool isSigned = !b.statement.empty();
        for (const std::string& name : channelsAt(snapshot.channels, b)) {
            // A channel the server no longer defines is kept in the manifest, not shown.
            if (!channels_.knows(name)) continue;
            pointing.push_back(name);
            current = current || name == channel;
            isSigned = isSigned || !snapshot.channels.at(name).at(b.platform).statement.empty();
        }
        nlohmann::json entry{{"version", b.version},   {"size", b.size},       {"uploaded_at", b.uploadedAt},
                             {"signed", isSigned},     {"current", current},   {"channels", std::move(pointing)},
                             {"sha256", b.sha256}};
        // What a signer needs to vouch for the build on another channel.
        if (!b.indexSha256.empty()) entry["index_sha256"] = b.indexSha256;
        if (!b.notes.empty()) entry["notes"] = b.notes;
        list.push_back(std::move(entry));
    }
    return answer(e, 200, nlohmann::json{{"status", "ok"}, {"data", std::move(list)}}.dump(), "application/json");
}

HttpFront::Result HttpFront::beginMove(Exchange& e) {
    if (!keys_.accepts(e.header("X-Admin-Key"))) return refuseEarly(e, 401, errorJson("invalid admin key"));
    if (e.declaredLength().value_or(0) > kMoveBodyMaxBytes)
        return refuseEarly(e, 413, errorJson("the request body is too large"));
    if (!e.mayHaveBody()) return e.defer();
    e.state<Streaming>()->moveBody = std::make_unique<std::string>();
    return MHD_YES;
}

HttpFront::Result HttpFront::continueMove(Exchange& e, std::string_view data) {
    std::string& body = *e.state<Streaming>()->moveBody;
    if (!data.empty()) {
        if (body.size() + data.size() > kMoveBodyMaxBytes)
            return refuse(e, 413, errorJson("the request body is too large"));
        body.append(data);
        return MHD_YES;
    }
    const std::string whole = std::move(body);
    e.state<Streaming>()->moveBody.reset();
    return move(e, whole);
}

HttpFront::Result HttpFront::move(Exchange& e, const std::string& text) {
    // A request without a body reaches here from the dispatch; its key is checked again.
    if (!keys_.accepts(e.header("X-Admin-Key"))) return jsonError(e, 401, "invalid admin key");
    const nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    if (!body.is_object()) return jsonError(e, 400, "expected a JSON object");
    bool wrongType = false;
    const auto platform = member(body, "platform", wrongType);
    const auto version = member(body, "version", wrongType);
    const auto channel = member(body, "channel", wrongType);
    const auto from = member(body, "from", wrongType);
    const auto statement = member(body, "statement", wrongType);
    const auto signature = member(body, "signature", wrongType);
    if (wrongType) return jsonError(e, 400, "every member of the request is a string");
    if (!platform || !version || !channel) return jsonError(e, 400, "the request names a platform, a version and a channel");
    if (!isKnownPlatform(*platform)) return jsonError(e, 400, kPlatformProblem);
    for (const auto& name : {channel, from}) {
        if (name && (!core::isChannelName(*name) || !channels_.knows(*name))) return jsonError(e, 404, kNoSuchChannel);
    }
    const auto build = store_.find(*version, *platform);
    if (!build) return jsonError(e, 404, "no build " + *version + " is held for " + *platform);
    if (statement.has_value() != signature.has_value())
        return jsonError(e, 400, "a statement and its signature are sent together");
    if (statement) {
        ReleaseTarget target{*channel, build->notes};
        const auto expected = release::uploadedBuild(build->platform, build->version, build->sha256, build->size,
                                                     target.channel, target.notesSha256());
        if (auto problem = release::uploadStatementProblem(*statement, *signature, expected))
            return jsonError(e, 400, *problem);
    }

    auto moved = store_.move({.platform = *platform,
                              .version = *version,
                              .sha256 = build->sha256,
                              .channel = *channel,
                              .from = from,
                              .statement = statement.value_or(""),
                              .signature = signature.value_or("")});
    if (!moved) return jsonError(e, 500, "cannot move the channel: " + moved.error().message());
    using Kind = BuildStore::MoveOutcome::Kind;
    if (moved->kind == Kind::NoSuchBuild) return jsonError(e, 404, "no build " + *version + " is held for " + *platform);
    if (moved->kind == Kind::NotOnSource) return jsonError(e, 409, *version + " is not on " + *from);
    const ChannelChange& change = moved->change;
    nlohmann::json data{{"channel", change.channel}, {"platform", change.platform}, {"version", change.version},
                        {"previous", change.previous ? nlohmann::json(*change.previous) : nlohmann::json(nullptr)}};
    return answer(e, 200, nlohmann::json{{"status", "ok"}, {"data", std::move(data)}}.dump(), "application/json");
}

}  // namespace distserver
