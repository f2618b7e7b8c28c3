// The server's side of HTTP: the routes of the build API and the launcher
// files on the shared HTTP core (httpd::Server). Its member functions live by
// idea: the transport and dispatch in http_front.cpp, the build routes in
// build_routes.cpp, the form upload in form_upload.cpp, the resumable
// uploads' requests in tus_patch.cpp, and the stored files and the routes of
// publishing from chunks in chunk_routes.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "admin_keys.hpp"
#include "api_routes.hpp"
#include "build_store.hpp"
#include "chunk_query.hpp"
#include "channel_set.hpp"
#include "file_body.hpp"
#include "form_upload.hpp"
#include "httpd/server.hpp"
#include "publisher.hpp"
#include "resumable_uploads.hpp"
#include "server_options.hpp"
#include "tus_patch.hpp"

namespace distserver {

class HttpFront : public httpd::Handler {
public:
    HttpFront(const ServerOptions& options, const AdminKeys& keys, BuildStore& store, ResumableUploads& resumable,
              const ChannelSet& channels);
    ~HttpFront() override;

    // Listens on the options' address and serves.
    core::Status start();
    // No connection may stay suspended when the library stops: what is being
    // published is answered first.
    void stop();
    int port() const { return server_.port(); }

private:
    using Result = MHD_Result;
    using Exchange = httpd::Exchange;

    // A manifest sent to be published, with the statement that came with it.
    struct ManifestBody {
        std::string bytes;
        std::string statement, signature;
        ReleaseTarget target;  // from X-Channel and X-Release-Notes
        UploadRate rate;
    };
    struct QueryBody {
        explicit QueryBody(ChunkQuery q) : query(std::move(q)) {}
        ChunkQuery query;
        UploadRate rate;
    };
    // What a request whose body the server takes in keeps while it arrives.
    struct Streaming : Exchange::State {
        std::unique_ptr<Upload> upload;
        std::unique_ptr<PatchBody> patch;
        std::unique_ptr<QueryBody> query;
        std::unique_ptr<ManifestBody> manifest;
        std::unique_ptr<std::string> moveBody;  // a channel move's JSON, as it arrives
    };

    unsigned idleSeconds() const { return static_cast<unsigned>(options_.idleTimeout.count()); }

    // ---- transport (http_front.cpp) ----
    Result begin(Exchange& e) override;
    Result respond(Exchange& e) override { return route(e); }
    Result body(Exchange& e, std::string_view data) override;
    void answered(const Exchange& e, unsigned status) override;

    Result answer(Exchange& e, int status, std::string_view text, const char* type = httpd::kTextType);
    Result answer(Exchange& e, const PlainAnswer& a, const char* type = httpd::kTextType);
    static MHD_Response* textResponse(std::string_view text, const char* type = httpd::kTextType);
    // Answers a request whose body may be partly unread (see httpd::Exchange::refuse).
    Result refuse(Exchange& e, int status, std::string_view text);
    Result refuse(Exchange& e, const PlainAnswer& a);
    // A refusal that comes with the header: early when a body may follow.
    Result refuseEarly(Exchange& e, int status, std::string_view text, bool close = false);
    Result refuseEarly(Exchange& e, const PlainAnswer& a);
    // Publishes on the publisher's thread while the connection waits
    // suspended; the answer goes out when the library calls again.
    Result publishThenAnswer(Exchange& e, std::function<std::pair<PlainAnswer, const char*>()> work);
    std::size_t headerBytes(const Exchange& e) const;
    Result route(Exchange& e);

    // ---- build routes (build_routes.cpp) ----
    Result latest(Exchange& e);
    Result manifest(Exchange& e);
    // A response of [start, start + length) of the file on `fd`; the response
    // owns a duplicate of it.
    MHD_Response* fileResponse(int fd, std::uint64_t start, std::uint64_t length, const char* type);
    Result redirect(Exchange& e, const std::string& name);
    Result index(Exchange& e);
    Result download(Exchange& e);
    // The whole file, or the single range the request asks for, with the strong `etag`.
    Result sendFile(Exchange& e, int fd, std::uint64_t size, const std::string& etag, const char* type,
                    bool immutable);
    Result launcherFile(Exchange& e);

    // ---- stored files and publishing from chunks (chunk_routes.cpp) ----
    Result storedFile(Exchange& e);
    Result beginChunkQuery(Exchange& e);
    Result continueChunkQuery(Exchange& e, std::string_view data);
    Result beginManifest(Exchange& e);
    Result continueManifest(Exchange& e, std::string_view data);
    std::pair<PlainAnswer, const char*> publishSentManifest(const ManifestBody& body);

    // ---- release channels (channel_routes.cpp) ----
    // The channel a latest request asks for ("live" when it names none), or
    // the JSON refusal to send: 404 unknown, 403 without the right code.
    std::variant<std::string, std::pair<int, std::string>> requestedChannel(const Exchange& e) const;
    Result jsonError(Exchange& e, int status, std::string_view text);
    Result channelList(Exchange& e);
    Result buildList(Exchange& e);
    Result beginMove(Exchange& e);
    Result continueMove(Exchange& e, std::string_view data);
    Result move(Exchange& e, const std::string& body);

    // ---- the form upload (form_upload.cpp) ----
    Result beginUpload(Exchange& e);
    Result continueUpload(Exchange& e, std::string_view data);
    std::pair<PlainAnswer, const char*> publishForm(UploadForm& form);

    // ---- resumable uploads (tus_patch.cpp) ----
    Result uploads(Exchange& e);
    Result beginPatch(Exchange& e);
    Result continuePatch(Exchange& e, std::string_view data);

    const ServerOptions& options_;
    const AdminKeys& keys_;
    BuildStore& store_;
    ResumableUploads& resumable_;
    const ChannelSet& channels_;
    PatchesInProgress patches_;
    // Stopped before the library: its jobs hold connections suspended.
    Publisher publisher_;
    // Outlives the library's responses, which the server's stop releases.
    FileBodies bodies_;
    httpd::Server server_;
};

}  // namespace distserver
