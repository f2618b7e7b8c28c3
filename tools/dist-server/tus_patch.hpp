// The resumable uploads' requests (the tus protocol under the build API's
// uploads address): the PATCH bodies on their way, written to the staged
// file as they arrive; the protocol itself is ResumableUploads'.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "api_routes.hpp"
#include "httpd/server.hpp"
#include "publisher.hpp"
#include "resumable_uploads.hpp"
#include "upload_rate.hpp"

namespace distserver {

// A resumable upload's PATCH holds its upload against every other PATCH, and
// losing its connection costs the client nothing it cannot resume, so a silent
// one is let go sooner. It is also what frees the upload when the library
// misses the end of a connection that closed just after its last bytes.
// (Never longer than the server's idle time-out.)
inline constexpr unsigned kPatchIdleSeconds = 8;

class PatchBody;

// The PATCH bodies on their way, by upload. The library can miss the end of a
// connection that closes right after its last bytes (its socket then waits in
// CLOSE-WAIT until the idle time-out), and such a PATCH would hold its upload
// against the client's next one. So the next one looks at the old connection:
// when its peer has gone and nothing is left to read, the old PATCH is ended
// there and then, and the library is woken to close its connection.
class PatchesInProgress {
public:
    void add(const std::string& id, int socket, PatchBody* body) {
        std::lock_guard lock(mutex_);
        byId_[id] = {socket, body};
    }
    void remove(PatchBody* body) {
        std::lock_guard lock(mutex_);
        std::erase_if(byId_, [body](const auto& entry) { return entry.second.second == body; });
    }
    // True when the PATCH of upload `id` was abandoned by its client and is now ended.
    bool endAbandoned(const std::string& id);

private:
    std::mutex mutex_;
    std::map<std::string, std::pair<int, PatchBody*>> byId_;  // guarded by mutex_
};

// A resumable upload's PATCH whose body is on its way. However the request
// ends - answered, refused, the client gone, or found abandoned by another
// request - the upload is released for the next PATCH, once. A body whose
// last byte came before its client went still publishes its build.
class PatchBody {
public:
    PatchBody(ResumableUploads& uploads, ResumableUploads::Patch patch, PatchesInProgress& registry,
              Publisher& publisher, const std::string& id, int socket)
        : uploads_(uploads), patch_(std::move(patch)), registry_(registry), publisher_(publisher) {
        registry_.add(id, socket, this);
    }
    ~PatchBody() {
        registry_.remove(this);
        abandon();
    }
    PatchBody(const PatchBody&) = delete;
    PatchBody& operator=(const PatchBody&) = delete;

    bool write(std::string_view data) { return !ended_ && patch_.write(data.data(), data.size()); }
    std::variant<PlainAnswer, ResumableUploads::Completion> end(bool complete) {
        if (ended_.exchange(true)) return PlainAnswer{.status = 400, .headers = {{"Tus-Resumable", "1.0.0"}}, .body = "the body ended early"};
        return uploads_.end(patch_, complete);
    }
    // Ends a PATCH whose client has gone; the request stays until the library closes it.
    void abandon() {
        if (ended_.exchange(true)) return;
        auto ended = uploads_.end(patch_, false);
        if (auto* completion = std::get_if<ResumableUploads::Completion>(&ended)) {
            std::function<void()> job = [&uploads = uploads_, completion = *completion] { uploads.publish(completion); };
            // Stopping: the server has no request left to hold up.
            if (!publisher_.submit(job)) job();
        }
    }

    UploadRate rate;

private:
    ResumableUploads& uploads_;
    ResumableUploads::Patch patch_;
    PatchesInProgress& registry_;
    Publisher& publisher_;
    std::atomic<bool> ended_{false};
};

// The request's headers as the resumable uploads read them.
HeaderLookup headersOf(const httpd::Exchange& exchange);

// The id in "<uploads>/<id>", or nothing for any other path.
std::optional<std::string> uploadIdOf(std::string_view path);

}  // namespace distserver
