#include "channel_move.hpp"

#include <nlohmann/json.hpp>

#include "crypto/sha256.hpp"
#include "net/http_client.hpp"
#include "release/signing.hpp"

namespace publish {
namespace {

using nlohmann::json;

// The server's explanation: the "error" of a JSON refusal, else its text.
std::string explanation(const net::BufferedResponse& answer) {
    const json body = json::parse(answer.body, nullptr, false);
    if (body.is_object() && body.contains("error") && body["error"].is_string()) return body["error"].get<std::string>();
    return answer.body.empty() ? "status " + std::to_string(answer.head.status) : answer.body;
}

// The held build as the server lists it: its digests, size and notes.
core::Result<json> listedBuild(const MoveOptions& options, const std::string& adminKey) {
    net::Request request;
    request.url = options.server + "/api/v1/builds?platform=" + net::escapeQueryValue(options.platform) +
                  "&channel=" + net::escapeQueryValue(options.channel);
    request.headers = {{"X-Admin-Key", adminKey}};
    request.followRedirects = false;
    auto answer = net::fetch(request);
    if (!answer) return core::wrapped("cannot list the builds", answer.error());
    if (answer->head.status != 200)
        return core::fail("cannot list the builds (status " + std::to_string(answer->head.status) +
                          "): " + explanation(*answer));
    const json body = json::parse(answer->body, nullptr, false);
    if (!body.is_object() || !body.contains("data") || !body["data"].is_array())
        return core::fail("the server's list of builds is not one this command reads");
    for (const json& entry : body["data"]) {
        if (entry.is_object() && entry.value("version", "") == options.version) return entry;
    }
    return core::fail("the server holds no build " + options.version + " for " + options.platform);
}

core::Result<release::SignedStatement> signFor(const MoveOptions& options, const json& build) {
    auto key = release::readKeyFile(*options.signKey);
    if (!key) return std::unexpected(key.error());
    release::Statement statement;
    try {
        statement.platform = options.platform;
        statement.version = options.version;
        statement.sha256 = build.at("sha256").get<std::string>();
        statement.size = build.at("size").get<std::int64_t>();
        statement.indexSHA256 = build.value("index_sha256", "");
        const std::string notes = build.value("notes", "");
        if (!notes.empty()) statement.notesSHA256 = crypto::sha256Hex(notes);
    } catch (const json::exception&) {
        return core::fail("the server's list of builds lacks the build's digest or size");
    }
    statement.channel = options.channel;
    // Newer than every release signed before it, so launchers take it as the newest.
    statement.sequence = release::sequenceNow();
    return release::signStatement(statement, *key);
}

}  // namespace

core::Result<MovedChannel> moveChannel(const MoveOptions& options, const std::string& adminKey) {
    json request{{"platform", options.platform}, {"version", options.version}, {"channel", options.channel}};
    if (options.from) request["from"] = *options.from;
    if (options.signKey) {
        auto build = listedBuild(options, adminKey);
        if (!build) return std::unexpected(build.error());
        auto made = signFor(options, *build);
        if (!made) return core::wrapped("cannot sign the release", made.error());
        request["statement"] = made->statement;
        request["signature"] = made->signature;
    }

    const std::string body = request.dump();
    net::Request post;
    post.method = "POST";
    post.url = options.server + "/api/v1/channels/move";
    post.headers = {{"X-Admin-Key", adminKey}, {"Content-Type", "application/json"}};
    auto offset = std::make_shared<std::size_t>(0);
    post.body = [&body, offset](std::span<char> out) -> core::Result<std::size_t> {
        const std::size_t n = std::min(out.size(), body.size() - *offset);
        std::copy_n(body.data() + *offset, n, out.data());
        *offset += n;
        return n;
    };
    post.bodySize = static_cast<std::int64_t>(body.size());
    // The key must not follow a redirect to another address.
    post.followRedirects = false;
    auto answer = net::fetch(post);
    if (!answer) return core::wrapped("cannot reach the server", answer.error());
    if (answer->head.status != 200) return core::fail(explanation(*answer));
    const json reply = json::parse(answer->body, nullptr, false);
    if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_object())
        return core::fail("the server's answer is not one this command reads");
    const json& data = reply["data"];
    MovedChannel moved{data.value("channel", options.channel), data.value("platform", options.platform),
                       data.value("version", options.version), {}};
    if (data.contains("previous") && data["previous"].is_string()) moved.previous = data["previous"].get<std::string>();
    return moved;
}

}  // namespace publish
