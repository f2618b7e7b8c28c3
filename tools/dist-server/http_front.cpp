// The server runs on an event-driven HTTP library (libmicrohttpd: a pool of
// epoll threads): a connection costs a socket and a small buffer, never a
// thread, so idle and slow clients cannot crowd out the others. Every request
// is bounded - its header in size and in time, an upload in rate - and
// refusals of requests with a body are answered by one thread of their own.
#include "http_front.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "httpd/open_files.hpp"

namespace distserver {
namespace {

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) out.push_back(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f ? c : '?');
    return out;
}

httpd::Options transportOptions(const ServerOptions& options) {
    const std::size_t openFiles = httpd::raiseOpenFileLimit();
    return {
        .host = options.host,
        .port = options.port,
        .threads = options.threads,
        .idleTimeout = options.idleTimeout,
        .headerTimeout = options.headerTimeout,
        // Beyond the cap, connections are still taken long enough to be told
        // 503; beyond that margin the library closes them unanswered.
        .connectionLimit = std::min<std::size_t>(options.maxConnections + 256, openFiles - 64),
        .connectionsPerAddress = options.maxConnectionsPerAddress,
        // Room for a 16 KiB header and the buffers of one request.
        .connectionMemory = 48 * 1024,
    };
}

}  // namespace

HttpFront::HttpFront(const ServerOptions& options, const AdminKeys& keys, BuildStore& store, ResumableUploads& resumable,
                     const ChannelSet& channels)
    : options_(options),
      keys_(keys),
      store_(store),
      resumable_(resumable),
      channels_(channels),
      bodies_(options.bufferedDownloads),
      server_(transportOptions(options), *this) {}

HttpFront::~HttpFront() { stop(); }

core::Status HttpFront::start() { return server_.start(); }

void HttpFront::stop() {
    publisher_.stop();
    server_.stop();
}

// ---- answers -------------------------------------------------------------

void HttpFront::answered(const Exchange& e, unsigned status) {
    if (!options_.accessLog) return;
    std::fprintf(stderr, "%s %s %s %d\n", e.clientAddress().c_str(), printable(e.method()).c_str(),
                 printable(e.path()).c_str(), static_cast<int>(status));
}

MHD_Response* HttpFront::textResponse(std::string_view text, const char* type) {
    MHD_Response* response =
        MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (response) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    return response;
}

HttpFront::Result HttpFront::answer(Exchange& e, int status, std::string_view text, const char* type) {
    return e.queue(static_cast<unsigned>(status), textResponse(text, type));
}

HttpFront::Result HttpFront::answer(Exchange& e, const PlainAnswer& a, const char* type) {
    MHD_Response* response = textResponse(a.body, type);
    if (response)
        for (const auto& [name, value] : a.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    return e.queue(static_cast<unsigned>(a.status), response);
}

HttpFront::Result HttpFront::refuse(Exchange& e, int status, std::string_view text) {
    return e.refuse({.status = static_cast<unsigned>(status), .body = std::string(text), .type = httpd::kTextType, .headers = {}});
}

HttpFront::Result HttpFront::refuse(Exchange& e, const PlainAnswer& a) {
    return e.refuse({.status = static_cast<unsigned>(a.status), .body = a.body, .type = httpd::kTextType, .headers = a.headers});
}

HttpFront::Result HttpFront::refuseEarly(Exchange& e, int status, std::string_view text, bool close) {
    if (e.mayHaveBody()) return refuse(e, status, text);
    MHD_Response* response = textResponse(text);
    if (response && close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    return e.queue(static_cast<unsigned>(status), response);
}

HttpFront::Result HttpFront::refuseEarly(Exchange& e, const PlainAnswer& a) {
    if (e.mayHaveBody()) return refuse(e, a);
    return answer(e, a);
}

HttpFront::Result HttpFront::publishThenAnswer(Exchange& e, std::function<std::pair<PlainAnswer, const char*>()> work) {
    auto pending = std::make_shared<httpd::PendingAnswer>();
    std::function<void()> job = [pending, work] {
        std::pair<PlainAnswer, const char*> result;
        try {
            result = work();
        } catch (const std::exception&) {
            // The connection is answered whatever happens: it must not stay suspended.
            result = {PlainAnswer{.status = 500, .headers = {}, .body = "internal error"}, httpd::kTextType};
        }
        const auto& [a, type] = result;
        pending->settle({.status = static_cast<unsigned>(a.status), .body = a.body, .type = type, .headers = a.headers});
    };
    if (!publisher_.submit(job, [&e, &pending] { e.await(pending); })) {
        // Stopping: no other request is left to hold up.
        auto [a, type] = work();
        return answer(e, a, type);
    }
    return MHD_YES;
}

// ---- dispatch ------------------------------------------------------------

std::size_t HttpFront::headerBytes(const Exchange& e) const {
    std::size_t total = e.method().size() + e.path().size();
    MHD_get_connection_values(
        e.connection(), MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
            *static_cast<std::size_t*>(cls) += std::strlen(key) + (value ? std::strlen(value) : 0) + 4;
            return MHD_YES;
        },
        &total);
    return total;
}

HttpFront::Result HttpFront::begin(Exchange& e) {
    if (server_.connections() > options_.maxConnections) {
        if (e.mayHaveBody()) return refuse(e, 503, "the server is busy; try again shortly");
        MHD_Response* response = textResponse("the server is busy; try again shortly");
        if (response) {
            MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "5");
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
        }
        return e.queue(503, response);
    }
    if (headerBytes(e) > kMaxHeaderBytes)
        return refuseEarly(e, 431, "the request header is larger than 16 KiB", true);

    const bool post = e.method() == MHD_HTTP_METHOD_POST;
    const bool upload = post && e.path() == kUploadPath;
    const bool patch = e.method() == "PATCH" && uploadIdOf(e.path()).has_value();
    const bool query = post && e.path() == kChunkQueryPath;
    const bool manifest = post && e.path() == kPublishManifestPath;
    const bool channelMove = post && e.path() == kChannelMovePath;
    // Only these stream their bodies (a channel move sends a small one);
    // anywhere else a body is refused.
    if (!upload && !patch && !query && !manifest && !channelMove && e.mayHaveBody())
        return refuse(e, 413, "this request takes no body");
    e.setState(std::make_unique<Streaming>());
    if (upload) return beginUpload(e);
    if (patch) return beginPatch(e);
    if (query) return beginChunkQuery(e);
    if (manifest) return beginManifest(e);
    if (channelMove) return beginMove(e);
    return e.defer();
}

HttpFront::Result HttpFront::body(Exchange& e, std::string_view data) {
    const Streaming* streaming = e.state<Streaming>();
    if (streaming && streaming->upload) return continueUpload(e, data);
    if (streaming && streaming->patch) return continuePatch(e, data);
    if (streaming && streaming->query) return continueChunkQuery(e, data);
    if (streaming && streaming->manifest) return continueManifest(e, data);
    if (streaming && streaming->moveBody) return continueMove(e, data);
    return MHD_YES;
}

HttpFront::Result HttpFront::route(Exchange& e) {
    const std::string& path = e.path();
    if (path == kUploadsPath || path.starts_with(std::string(kUploadsPath) + "/")) return uploads(e);
    const bool get = e.method() == MHD_HTTP_METHOD_GET || e.method() == MHD_HTTP_METHOD_HEAD;
    if (e.method() == MHD_HTTP_METHOD_POST && path == kChannelMovePath) return move(e, {});
    if (!get) return answer(e, 404, "not found");

    if (path == "/dist/api/v1/builds/latest") return latest(e);
    if (path == kChannelsPath) return channelList(e);
    if (path == kBuildsPath) return buildList(e);
    if (path == "/dist/api/v1/builds/manifest") return manifest(e);
    if (path.starts_with(kDownloadPrefix)) return download(e);
    if (path.starts_with(kIndexPrefix)) return index(e);
    if (path.starts_with(kFilesPrefix)) return storedFile(e);
    if (path.starts_with("/launcher/") && options_.launcherDir) return launcherFile(e);
    return answer(e, 404, "not found");
}

}  // namespace distserver
