#include "tus_patch.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "http_front.hpp"

namespace distserver {

bool PatchesInProgress::endAbandoned(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto it = byId_.find(id);
    if (it == byId_.end()) return false;
    const auto [socket, body] = it->second;
    char probe;
    const ssize_t n = ::recv(socket, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    const bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    if (!gone) return false;
    // The body's destructor waits for the lock, so it is alive here.
    body->abandon();
    ::shutdown(socket, SHUT_RDWR);  // a fresh event, which the library does not miss
    byId_.erase(it);
    return true;
}

HeaderLookup headersOf(const httpd::Exchange& exchange) {
    return [connection = exchange.connection()](std::string_view name) -> std::optional<std::string> {
        const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

std::optional<std::string> uploadIdOf(std::string_view path) {
    if (!path.starts_with(kUploadsPath) || path.size() != kUploadsPath.size() + 1 + 32 ||
        path[kUploadsPath.size()] != '/')
        return std::nullopt;
    const std::string_view id = path.substr(kUploadsPath.size() + 1);
    if (!std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return std::nullopt;
    return std::string(id);
}

// Discovery is open; everything else needs the admin key.

HttpFront::Result HttpFront::uploads(Exchange& e) {
    if (e.path() == kUploadsPath) {
        if (e.method() == MHD_HTTP_METHOD_OPTIONS) return answer(e, resumable_.options());
        if (e.method() != MHD_HTTP_METHOD_POST) return answer(e, 404, "not found");
        if (!keys_.accepts(e.header("X-Admin-Key"))) return answer(e, 401, "invalid admin key");
        return answer(e, resumable_.create(headersOf(e), std::string(kUploadsPath)));
    }
    const auto id = uploadIdOf(e.path());
    if (!id) return answer(e, 404, "not found");
    if (e.method() == MHD_HTTP_METHOD_GET) return answer(e, 405, "use HEAD to ask for an upload's offset");
    if (e.method() != MHD_HTTP_METHOD_HEAD && e.method() != MHD_HTTP_METHOD_DELETE)
        return answer(e, 404, "not found");
    if (!keys_.accepts(e.header("X-Admin-Key"))) return answer(e, 401, "invalid admin key");
    if (e.method() == MHD_HTTP_METHOD_HEAD) return answer(e, resumable_.head(*id, headersOf(e)));
    return answer(e, resumable_.terminate(*id, headersOf(e)));
}

HttpFront::Result HttpFront::beginPatch(Exchange& e) {
    if (!keys_.accepts(e.header("X-Admin-Key")))
        return refuseEarly(e, 401, "invalid admin key");
    const std::string id = *uploadIdOf(e.path());
    auto begun = resumable_.begin(id, headersOf(e));
    if (const auto* refusal = std::get_if<PlainAnswer>(&begun);
        refusal && refusal->status == 409 && patches_.endAbandoned(id))
        begun = resumable_.begin(id, headersOf(e));
    if (auto* refusal = std::get_if<PlainAnswer>(&begun)) return refuseEarly(e, *refusal);
    e.state<Streaming>()->patch = std::make_unique<PatchBody>(
        resumable_, std::move(std::get<ResumableUploads::Patch>(begun)), patches_, publisher_, id, e.socket());
    e.setIdleTimeout(std::min(kPatchIdleSeconds, idleSeconds()));
    return MHD_YES;
}

// The body goes to the staged file piece by piece, as it arrives.
HttpFront::Result HttpFront::continuePatch(Exchange& e, std::string_view data) {
    PatchBody& patch = *e.state<Streaming>()->patch;
    if (!data.empty()) {
        if (!patch.rate.count(data.size())) return refuse(e, 408, "the upload is too slow");
        if (!patch.write(data)) {
            // Refused before its last byte: the piece is ended, never complete.
            auto ended = patch.end(false);
            return refuse(e, std::get<PlainAnswer>(ended));
        }
        return MHD_YES;
    }
    auto ended = patch.end(true);
    e.state<Streaming>()->patch.reset();
    e.setIdleTimeout(idleSeconds());
    if (auto* result = std::get_if<PlainAnswer>(&ended)) return answer(e, *result);
    return publishThenAnswer(e, [this, completion = std::get<ResumableUploads::Completion>(ended)] {
        return std::pair<PlainAnswer, const char*>{resumable_.publish(completion), httpd::kTextType};
    });
}

}  // namespace distserver
