// The server runs on an event-driven HTTP library (libmicrohttpd: a pool of
// epoll threads): a connection costs a socket and a small buffer, never a
// thread, so idle and slow clients cannot crowd out the others. Every request
// is bounded - its header in size and in time, an upload in rate - and
// refusals of requests with a body are answered by one thread of their own.
#include "dist_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "byte_range.hpp"
#include "file_body.hpp"
#include "httpd/header_deadline.hpp"
#include "httpd/open_files.hpp"
#include "httpd/refuser.hpp"
#include "multipart_reader.hpp"
#include "release/upload_check.hpp"

namespace distserver {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFieldMaxBytes = 4096;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// A resumable upload's PATCH holds its upload against every other PATCH, and
// losing its connection costs the client nothing it cannot resume, so a silent
// one is let go sooner. It is also what frees the upload when the library
// misses the end of a connection that closed just after its last bytes.
// (Never longer than the server's idle time-out.)
constexpr unsigned kPatchIdleSeconds = 8;
// An upload slower than this over a whole window is refused: a client that
// sends a byte now and then must not hold a staged file and a connection
// for as long as it likes.
constexpr std::uint64_t kMinUploadBytesPerSecond = 1024;
constexpr auto kUploadRateWindow = 20s;
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kUploadPath = "/dist/api/v1/builds/upload";
constexpr std::string_view kUploadsPath = "/dist/api/v1/builds/uploads";
constexpr std::string_view kDownloadPrefix = "/dist/api/v1/builds/download/";
constexpr std::string_view kIndexPrefix = "/dist/api/v1/builds/index/";
constexpr const char* kPlatformProblem = "platform must be one of windows, macos, linux, webgl";

std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) out.push_back(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f ? c : '?');
    return out;
}

std::string_view headerOf(MHD_Connection* connection, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? std::string_view(value) : std::string_view();
}

std::optional<std::uint64_t> declaredLength(MHD_Connection* connection) {
    const std::string_view text = headerOf(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    std::uint64_t n = 0;
    if (text.empty() || std::from_chars(text.data(), text.data() + text.size(), n).ec != std::errc()) return std::nullopt;
    return n;
}

bool mayHaveBody(MHD_Connection* connection) {
    return declaredLength(connection).value_or(0) > 0 ||
           !headerOf(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING).empty();
}

int socketOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info ? info->connect_fd : -1;
}

std::string clientAddress(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return "-";
    char host[NI_MAXHOST];
    const socklen_t length =
        info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::getnameinfo(info->client_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "-";
    return host;
}

const char* reasonOf(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 412: return "Precondition Failed";
        case 415: return "Unsupported Media Type";
        case 460: return "Checksum Mismatch";
        case 408: return "Request Timeout";
        case 413: return "Content Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

// The multipart form of an upload, taken in as it arrives: small fields in
// memory, the file straight to a staged file in the data directory.
class UploadForm {
public:
    UploadForm(BuildStore& store, std::uint64_t limit) : store_(store), limit_(limit) {}

    bool onPart(const MultipartReader::Part& part) {
        if (Field* named = textField(part.name)) {
            Field& field = *named;
            if (field.present) return fail(400, "duplicate form field \"" + part.name + "\"");
            field.present = true;
            current_ = &field;
            inFile_ = false;
            return true;
        }
        current_ = nullptr;
        inFile_ = false;
        if (part.name != "file") return true;  // unknown fields are skipped
        if (file) return fail(400, "duplicate form field \"file\"");
        // Fields sent before the file are checked now, so a mistake costs no transfer.
        if (version.present) {
            if (auto problem = versionProblem(version.text)) return fail(400, *problem);
        }
        if (platform.present && !isKnownPlatform(platform.text)) return fail(400, kPlatformProblem);
        auto staged = store_.stage();
        if (!staged) return fail(500, "cannot store the upload: " + staged.error().message());
        file = std::move(*staged);
        inFile_ = true;
        return true;
    }

    bool onData(std::string_view data) {
        if (inFile_) {
            if (auto st = file->write({data.data(), data.size()}); !st)
                return fail(500, "cannot store the upload: " + st.error().message());
        } else if (current_) {
            if (current_->text.size() + data.size() > kFieldMaxBytes) return fail(400, "a form field is too long");
            current_->text.append(data);
        }
        return true;
    }

    // Counts body bytes against the limit, before they are parsed.
    bool count(std::size_t size) {
        received_ += size;
        if (received_ > limit_) return fail(413, "upload exceeds the limit of " + std::to_string(limit_) + " bytes");
        return true;
    }

    struct Field {
        bool present = false;
        std::string text;
    };
    Field version;
    Field platform;
    Field statement;  // base64 release statement and signature, sent together or not at all
    Field signature;
    std::unique_ptr<StagedUpload> file;
    std::optional<std::pair<int, std::string>> failure;

private:
    Field* textField(const std::string& name) {
        if (name == "version") return &version;
        if (name == "platform") return &platform;
        if (name == "statement") return &statement;
        if (name == "signature") return &signature;
        return nullptr;
    }
    bool fail(int status, std::string reason) {
        failure.emplace(status, std::move(reason));
        return false;
    }

    BuildStore& store_;
    std::uint64_t limit_;
    std::uint64_t received_ = 0;
    Field* current_ = nullptr;
    bool inFile_ = false;
};

// Bytes of a body over the current window of time, to tell a slow upload.
class UploadRate {
public:
    // False when the window just closed held too few bytes.
    bool count(std::size_t bytes) {
        const auto now = std::chrono::steady_clock::now();
        windowBytes_ += bytes;
        if (now - windowStart_ < kUploadRateWindow) return true;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - windowStart_).count();
        if (windowBytes_ < kMinUploadBytesPerSecond * static_cast<std::uint64_t>(seconds)) return false;
        windowStart_ = now;
        windowBytes_ = 0;
        return true;
    }

private:
    std::chrono::steady_clock::time_point windowStart_ = std::chrono::steady_clock::now();
    std::uint64_t windowBytes_ = 0;
};

struct Upload {
    Upload(BuildStore& store, std::uint64_t limit, std::string boundary)
        : form(store, limit),
          reader(std::move(boundary), {.onPart = [this](const MultipartReader::Part& p) { return form.onPart(p); },
                                       .onData = [this](std::string_view d) { return form.onData(d); }}) {}
    UploadForm form;
    MultipartReader reader;
    UploadRate rate;
};

// Publishing - sealing a build and indexing it - reads the whole archive, and
// takes as long as that does. It runs here, on a thread of its own, never on
// the HTTP library's threads, each of which serves many connections: the
// request that brought the last byte waits with its connection suspended and
// is answered when its build is published.
class Publisher {
public:
    Publisher() : thread_([this] { serve(); }) {}
    ~Publisher() { stop(); }
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Queues `job`; `before` runs first, under the queue's lock, so that a job
    // cannot start (and resume a connection) before its caller has suspended
    // it. False, with nothing run and `job` left to the caller, once stopping.
    bool submit(std::function<void()>& job, const std::function<void()>& before = {}) {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        if (before) before();
        jobs_.push_back(std::move(job));
        wake_.notify_one();
        return true;
    }

    // Runs every job queued so far, then ends the thread: no connection is
    // left suspended, and no build that arrived whole is left unpublished.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
            wake_.notify_one();
        }
        thread_.join();
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (const std::exception&) {
                // Jobs answer their own failures; this one had nobody left to tell.
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;  // guarded by mutex_
    bool stopping_ = false;                   // guarded by mutex_
    std::thread thread_;
};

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

// The request's headers as the resumable uploads read them.
HeaderLookup headersOf(MHD_Connection* connection) {
    return [connection](std::string_view name) -> std::optional<std::string> {
        const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

// The id in "<uploads>/<id>", or nothing for any other path.
std::optional<std::string> uploadIdOf(std::string_view path) {
    if (!path.starts_with(kUploadsPath) || path.size() != kUploadsPath.size() + 1 + 32 ||
        path[kUploadsPath.size()] != '/')
        return std::nullopt;
    const std::string_view id = path.substr(kUploadsPath.size() + 1);
    if (!std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return std::nullopt;
    return std::string(id);
}

// The answer to a request whose build is being published, and the content type of its body.
struct PendingAnswer {
    std::mutex mutex;
    std::optional<std::pair<PlainAnswer, const char*>> answer;  // guarded by mutex
};

// What the server keeps for one request from its header to its end.
struct Exchange {
    std::string method, path;
    int socket = -1;
    // Answered on the next call: an answer queued on the first one, while
    // the library has read only the header, makes it close the connection.
    bool deferred = false;
    bool handedOver = false;  // answered by the refuser; the connection ends
    // Set by the refuser when it gives the connection back. Until then the
    // library may still hand over body bytes it had read: they are dropped,
    // since ending the connection then would close the socket under the refuser.
    std::atomic<bool> givenBack{false};
    std::unique_ptr<Upload> upload;
    std::unique_ptr<PatchBody> patch;
    std::shared_ptr<PendingAnswer> pending;  // while its build is published
};

}  // namespace

// The HTTP side: connections, limits and answers; the routes are DistServer's.
class HttpFront {
public:
    HttpFront(const ServerOptions& options, const AdminKeys& keys, BuildStore& store, ResumableUploads& resumable)
        : options_(options),
          keys_(keys),
          store_(store),
          resumable_(resumable),
          deadline_(options.headerTimeout),
          bodies_(options.bufferedDownloads) {}

    ~HttpFront() { stop(); }

    core::Status start(int listener) {
        const std::size_t openFiles = httpd::raiseOpenFileLimit();
        // Beyond the cap, connections are still taken long enough to be told
        // 503; beyond that margin the library closes them unanswered.
        const std::size_t hardLimit = std::min<std::size_t>(options_.maxConnections + 256, openFiles - 64);
        unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) == 0 && bound.ss_family == AF_INET6)
            flags |= MHD_USE_IPv6;
        std::vector<MHD_OptionItem> items = {
            {MHD_OPTION_LISTEN_SOCKET, listener, nullptr},
            {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(hardLimit), nullptr},
            {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(idleSeconds()), nullptr},
            // Room for a 16 KiB header and the buffers of one request.
            {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 48 * 1024, nullptr},
            {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&HttpFront::onConnection), this},
            {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&HttpFront::onCompleted), this},
        };
        if (options_.threads > 1) items.push_back({MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(options_.threads), nullptr});
        if (options_.maxConnectionsPerAddress > 0)
            items.push_back({MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(options_.maxConnectionsPerAddress), nullptr});
        items.push_back({MHD_OPTION_END, 0, nullptr});
        daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &HttpFront::onRequest, this, MHD_OPTION_ARRAY,
                                   items.data(), MHD_OPTION_END);
        if (daemon_ == nullptr) return core::fail("cannot start serving");
        return {};
    }

    void stop() {
        if (daemon_ == nullptr) return;
        // No connection may stay suspended when the library stops.
        refuser_.releaseAll();
        publisher_.stop();
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }

private:
    using Result = MHD_Result;

    unsigned idleSeconds() const { return static_cast<unsigned>(options_.idleTimeout.count()); }

    static void onConnection(void* self, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
        auto& front = *static_cast<HttpFront*>(self);
        const int fd = socketOf(connection);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            ++front.connections_;
            front.deadline_.awaiting(fd);
        } else {
            --front.connections_;
            front.deadline_.settled(fd);
        }
    }

    static void onCompleted(void* self, MHD_Connection*, void** slot, MHD_RequestTerminationCode code) {
        auto& front = *static_cast<HttpFront*>(self);
        std::unique_ptr<Exchange> exchange(static_cast<Exchange*>(*slot));
        *slot = nullptr;
        // A kept-alive connection waits for its next header from now on.
        if (exchange && code == MHD_REQUEST_TERMINATED_COMPLETED_OK && !exchange->handedOver)
            front.deadline_.awaiting(exchange->socket);
    }

    static Result onRequest(void* self, MHD_Connection* connection, const char* url, const char* method,
                            const char*, const char* data, size_t* size, void** slot) {
        auto& front = *static_cast<HttpFront*>(self);
        try {
            if (*slot == nullptr) {
                auto exchange = std::make_unique<Exchange>();
                exchange->method = method;
                exchange->path = url;
                exchange->socket = socketOf(connection);
                front.deadline_.settled(exchange->socket);
                Exchange& e = *exchange;
                *slot = exchange.release();
                return front.begin(connection, e);
            }
            Exchange& e = *static_cast<Exchange*>(*slot);
            if (e.deferred && *size == 0) {
                e.deferred = false;
                return front.route(connection, e);
            }
            if (e.handedOver) {
                *size = 0;
                return e.givenBack ? MHD_NO : MHD_YES;  // close once given back
            }
            if (e.pending) return front.answerPublished(connection, e);
            if (e.upload) return front.continueUpload(connection, e, std::string_view(data, *size), size);
            if (e.patch) return front.continuePatch(connection, e, std::string_view(data, *size), size);
            *size = 0;
            return MHD_YES;
        } catch (const std::exception&) {
            Exchange* e = static_cast<Exchange*>(*slot);
            if (e == nullptr || e->handedOver) return MHD_NO;
            return front.refuse(connection, *e, 500, "internal error");
        }
    }

    // ---- answers -------------------------------------------------------------

    void log(MHD_Connection* connection, const Exchange& e, int status) const {
        if (!options_.accessLog) return;
        std::fprintf(stderr, "%s %s %s %d\n", clientAddress(connection).c_str(), printable(e.method).c_str(),
                     printable(e.path).c_str(), status);
    }

    Result queue(MHD_Connection* connection, const Exchange& e, int status, MHD_Response* response) {
        if (response == nullptr) return MHD_NO;
        log(connection, e, status);
        const Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
        MHD_destroy_response(response);
        return queued;
    }

    static MHD_Response* textResponse(std::string_view text, const char* type = kTextType) {
        MHD_Response* response =
            MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
        if (response) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        return response;
    }

    Result answer(MHD_Connection* connection, const Exchange& e, int status, std::string_view text,
                  const char* type = kTextType) {
        return queue(connection, e, status, textResponse(text, type));
    }

    Result answer(MHD_Connection* connection, const Exchange& e, const PlainAnswer& a, const char* type = kTextType) {
        MHD_Response* response = textResponse(a.body, type);
        if (response)
            for (const auto& [name, value] : a.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
        return queue(connection, e, a.status, response);
    }

    // Answers a request whose body may be partly unread. The refuser writes
    // the answer and drains the rest while the connection is suspended here.
    Result refuse(MHD_Connection* connection, Exchange& e, int status, std::string_view text,
                  std::string_view extraHeaders = {}) {
        std::string response = httpd::closingAnswer(status, reasonOf(status), text, extraHeaders);
        e.handedOver = true;
        e.upload.reset();  // a staged file is removed at once
        e.patch.reset();   // the resumable upload takes its next PATCH
        log(connection, e, status);
        MHD_suspend_connection(connection);
        refuser_.take(e.socket, std::move(response), [connection, givenBack = &e.givenBack] {
            *givenBack = true;
            MHD_resume_connection(connection);
        });
        return MHD_YES;
    }

    // A refusal that comes with the header: early when a body may follow.
    Result refuseEarly(MHD_Connection* connection, Exchange& e, int status, std::string_view text, bool close = false) {
        if (mayHaveBody(connection)) return refuse(connection, e, status, text);
        MHD_Response* response = textResponse(text);
        if (response && close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
        return queue(connection, e, status, response);
    }

    Result refuse(MHD_Connection* connection, Exchange& e, const PlainAnswer& a) {
        std::string lines;
        for (const auto& [name, value] : a.headers) lines += name + ": " + value + "\r\n";
        return refuse(connection, e, a.status, a.body, lines);
    }

    Result refuseEarly(MHD_Connection* connection, Exchange& e, const PlainAnswer& a) {
        if (mayHaveBody(connection)) return refuse(connection, e, a);
        return answer(connection, e, a);
    }

    // Publishes on the publisher's thread while the connection waits
    // suspended; the answer goes out when the library calls again.
    Result publishThenAnswer(MHD_Connection* connection, Exchange& e,
                             std::function<std::pair<PlainAnswer, const char*>()> work) {
        auto pending = std::make_shared<PendingAnswer>();
        std::function<void()> job = [pending, connection, work] {
            std::pair<PlainAnswer, const char*> result;
            try {
                result = work();
            } catch (const std::exception&) {
                // The connection is answered whatever happens: it must not stay suspended.
                result = {PlainAnswer{.status = 500, .headers = {}, .body = "internal error"}, kTextType};
            }
            std::lock_guard lock(pending->mutex);
            pending->answer = std::move(result);
            MHD_resume_connection(connection);
        };
        if (!publisher_.submit(job, [connection] { MHD_suspend_connection(connection); })) {
            // Stopping: no other request is left to hold up.
            auto [a, type] = work();
            return answer(connection, e, a, type);
        }
        e.pending = std::move(pending);
        return MHD_YES;
    }

    Result answerPublished(MHD_Connection* connection, Exchange& e) {
        std::pair<PlainAnswer, const char*> result;
        {
            std::lock_guard lock(e.pending->mutex);
            if (!e.pending->answer) {
                // Called before the publisher resumed it: wait on.
                MHD_suspend_connection(connection);
                return MHD_YES;
            }
            result = std::move(*e.pending->answer);
        }
        e.pending.reset();
        return answer(connection, e, result.first, result.second);
    }

    // ---- routes --------------------------------------------------------------

    std::size_t headerBytes(MHD_Connection* connection, const Exchange& e) const {
        std::size_t total = e.method.size() + e.path.size();
        MHD_get_connection_values(
            connection, MHD_HEADER_KIND,
            [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
                *static_cast<std::size_t*>(cls) += std::strlen(key) + (value ? std::strlen(value) : 0) + 4;
                return MHD_YES;
            },
            &total);
        return total;
    }

    Result begin(MHD_Connection* connection, Exchange& e) {
        if (connections_.load() > options_.maxConnections) {
            MHD_Response* response = textResponse("the server is busy; try again shortly");
            if (response) {
                MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "5");
                MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
            }
            if (mayHaveBody(connection)) {
                if (response) MHD_destroy_response(response);
                return refuse(connection, e, 503, "the server is busy; try again shortly");
            }
            return queue(connection, e, 503, response);
        }
        if (headerBytes(connection, e) > kMaxHeaderBytes)
            return refuseEarly(connection, e, 431, "the request header is larger than 16 KiB", true);

        const bool upload = e.method == MHD_HTTP_METHOD_POST && e.path == kUploadPath;
        const bool patch = e.method == "PATCH" && uploadIdOf(e.path).has_value();
        // Only the uploads stream their bodies; anywhere else a body is refused.
        if (!upload && !patch && mayHaveBody(connection)) return refuse(connection, e, 413, "this request takes no body");
        if (upload) return beginUpload(connection, e);
        if (patch) return beginPatch(connection, e);
        e.deferred = true;
        return MHD_YES;
    }

    Result route(MHD_Connection* connection, Exchange& e) {
        if (e.path == kUploadsPath || e.path.starts_with(std::string(kUploadsPath) + "/")) return uploads(connection, e);
        const bool get = e.method == MHD_HTTP_METHOD_GET || e.method == MHD_HTTP_METHOD_HEAD;
        if (!get) return answer(connection, e, 404, "not found");

        if (e.path == "/dist/api/v1/builds/latest") return latest(connection, e);
        if (e.path == "/dist/api/v1/builds/manifest") return manifest(connection, e);
        if (e.path.starts_with(kDownloadPrefix)) return download(connection, e);
        if (e.path.starts_with(kIndexPrefix)) return index(connection, e);
        if (e.path.starts_with("/launcher/") && options_.launcherDir) return launcherFile(connection, e);
        return answer(connection, e, 404, "not found");
    }

    Result latest(MHD_Connection* connection, Exchange& e) {
        const char* platform = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "platform");
        if (platform == nullptr) return answer(connection, e, 400, "missing query parameter \"platform\"");
        if (!isKnownPlatform(platform)) return answer(connection, e, 400, kPlatformProblem);
        const auto build = store_.latest(platform);
        if (!build) return answer(connection, e, 404, std::string("no build is published for ") + platform);
        return answer(connection, e, 200, nlohmann::json{{"status", "ok"}, {"data", *build}}.dump(), "application/json");
    }

    Result manifest(MHD_Connection* connection, Exchange& e) {
        if (!keys_.accepts(headerOf(connection, "X-Admin-Key")))
            return answer(connection, e, 401, "invalid admin key");
        return answer(connection, e, 200, nlohmann::json(store_.builds()).dump(), "application/json");
    }

    // A response of [start, start + length) of the file on `fd`; the response
    // owns a duplicate of it.
    MHD_Response* fileResponse(int fd, std::uint64_t start, std::uint64_t length, const char* type) {
        MHD_Response* response = bodies_.respond(fd, start, length);
        if (response) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        return response;
    }

    // The two segments after `prefix` ("A/B"), or nothing when the path has
    // any other shape.
    static std::optional<std::pair<std::string, std::string>> twoSegments(std::string_view path, std::string_view prefix) {
        const std::string_view rest = path.substr(prefix.size());
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size() ||
            rest.find('/', slash + 1) != std::string_view::npos)
            return std::nullopt;
        return std::pair{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
    }

    Result redirect(MHD_Connection* connection, Exchange& e, const std::string& name) {
        MHD_Response* response = textResponse("");
        if (response)
            MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, (options_.downloadBase + "/" + name).c_str());
        return queue(connection, e, 302, response);
    }

    // Platform first, unlike the download route: the index belongs to a platform's list of builds.
    Result index(MHD_Connection* connection, Exchange& e) {
        const auto segments = twoSegments(e.path, kIndexPrefix);
        if (!segments) return answer(connection, e, 404, "not found");
        const auto& [platform, version] = *segments;
        if (!isKnownPlatform(platform)) return answer(connection, e, 400, kPlatformProblem);
        if (!options_.downloadBase.empty()) {
            const auto build = store_.find(version, platform);
            if (!build || build->indexSha256.empty()) return answer(connection, e, 404, "no index for this build");
            return redirect(connection, e, BuildStore::indexName(*build));
        }
        // Sent from its file as an archive is: a slow reader holds no copy of it.
        auto index = store_.openIndex(version, platform);
        if (!index) return answer(connection, e, 500, index.error().message());
        if (!*index) return answer(connection, e, 404, "no index for this build");
        struct stat info {};
        if (::fstat((*index)->get(), &info) != 0) return answer(connection, e, 500, "cannot read the index");
        return queue(connection, e, 200,
                     fileResponse((*index)->get(), 0, static_cast<std::uint64_t>(info.st_size), "application/json"));
    }

    Result download(MHD_Connection* connection, Exchange& e) {
        const auto segments = twoSegments(e.path, kDownloadPrefix);
        if (!segments) return answer(connection, e, 404, "not found");
        const auto& [version, platform] = *segments;
        if (!options_.downloadBase.empty()) {
            const auto build = store_.find(version, platform);
            if (!build) return answer(connection, e, 404, "no such build");
            return redirect(connection, e, BuildStore::archiveName(*build));
        }
        auto archive = store_.openArchive(version, platform);
        if (!archive) return answer(connection, e, 500, archive.error().message());
        if (!*archive) return answer(connection, e, 404, "no such build");
        const Build& build = (*archive)->build;
        const auto size = static_cast<std::uint64_t>(build.size);
        const int fd = (*archive)->file->get();

        const std::string etag = "\"" + build.sha256 + "\"";
        // A client resuming a file that has since been replaced gets the new one whole.
        const RangeDecision range = ifRangeHolds(headerOf(connection, MHD_HTTP_HEADER_IF_RANGE), etag)
                                        ? decideRange(headerOf(connection, MHD_HTTP_HEADER_RANGE), size)
                                        : RangeDecision{};
        MHD_Response* response = nullptr;
        int status = 200;
        switch (range.kind) {
            case RangeDecision::Kind::Whole:
                response = fileResponse(fd, 0, size, "application/zip");
                break;
            case RangeDecision::Kind::Partial:
                status = 206;
                response = fileResponse(fd, range.first, range.length, "application/zip");
                if (response)
                    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE,
                                            ("bytes " + std::to_string(range.first) + "-" +
                                             std::to_string(range.first + range.length - 1) + "/" + std::to_string(size))
                                                .c_str());
                break;
            case RangeDecision::Kind::Unsatisfiable:
                status = 416;
                response = textResponse("range not satisfiable");
                if (response)
                    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE,
                                            ("bytes */" + std::to_string(size)).c_str());
                break;
        }
        if (response) {
            MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
            MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, etag.c_str());
        }
        return queue(connection, e, status, response);
    }

    Result launcherFile(MHD_Connection* connection, Exchange& e) {
        struct LauncherFile {
            std::string_view name;
            const char* type;
        };
        static constexpr LauncherFile files[] = {
            {"launcher-version.json", "application/json"},
            {"Tarvine-Launcher-macos-update", "application/octet-stream"},
            {"Tarvine-Launcher-macos-update.sig", "text/plain"},
            {"Tarvine-Launcher-macos-update.statement", "text/plain"},
            {"Tarvine-Launcher-macos-update.statement.sig", "text/plain"},
        };
        const std::string_view name = std::string_view(e.path).substr(std::string_view("/launcher/").size());
        const auto known = std::find_if(std::begin(files), std::end(files), [&](const LauncherFile& f) { return f.name == name; });
        if (known == std::end(files)) return answer(connection, e, 404, "not found");
        // Read at each request, so a new release needs no restart.
        const std::filesystem::path path = *options_.launcherDir / std::string(known->name);
        FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
            return answer(connection, e, 404, "not published");
        return queue(connection, e, 200,
                     fileResponse(file.get(), 0, static_cast<std::uint64_t>(info.st_size), known->type));
    }

    Result beginUpload(MHD_Connection* connection, Exchange& e) {
        if (!keys_.accepts(headerOf(connection, "X-Admin-Key")))
            return refuseEarly(connection, e, 401, "invalid admin key");
        const std::string tooLarge = "upload exceeds the limit of " + std::to_string(options_.maxUploadBytes) + " bytes";
        if (declaredLength(connection).value_or(0) > options_.maxUploadBytes) return refuseEarly(connection, e, 413, tooLarge);
        auto boundary = MultipartReader::boundaryOf(headerOf(connection, MHD_HTTP_HEADER_CONTENT_TYPE));
        if (!boundary) return refuseEarly(connection, e, 400, "expected a multipart/form-data body");
        e.upload = std::make_unique<Upload>(store_, options_.maxUploadBytes, std::move(*boundary));
        return MHD_YES;
    }

    Result continueUpload(MHD_Connection* connection, Exchange& e, std::string_view data, size_t* size) {
        Upload& upload = *e.upload;
        if (!data.empty()) {
            *size = 0;
            if (!upload.rate.count(data.size())) return refuse(connection, e, 408, "the upload is too slow");
            if (!upload.form.count(data.size()) || !upload.reader.feed(data)) {
                if (upload.form.failure) return refuse(connection, e, upload.form.failure->first, upload.form.failure->second);
                return refuse(connection, e, 400, "the form is malformed or ended early");
            }
            return MHD_YES;
        }
        // The whole body is in. The form goes with this call, so that a
        // staged file that is not published is gone before the answer leaves.
        const bool finished = upload.reader.finished();
        UploadForm form = std::move(upload.form);
        e.upload.reset();
        if (!finished) return answer(connection, e, 400, "the form is malformed or ended early");
        if (!form.version.present) return answer(connection, e, 400, "missing form field \"version\"");
        if (!form.platform.present) return answer(connection, e, 400, "missing form field \"platform\"");
        if (!form.file) return answer(connection, e, 400, "missing form field \"file\"");
        if (auto problem = versionProblem(form.version.text)) return answer(connection, e, 400, *problem);
        if (!isKnownPlatform(form.platform.text)) return answer(connection, e, 400, kPlatformProblem);
        if (form.statement.present != form.signature.present)
            return answer(connection, e, 400, "a statement and its signature are sent together");
        return publishThenAnswer(connection, e, [this, form = std::make_shared<UploadForm>(std::move(form))] {
            auto result = publishForm(*form);
            // A staged file that is not published is gone before the answer leaves.
            form->file.reset();
            return result;
        });
    }

    std::pair<PlainAnswer, const char*> publishForm(UploadForm& form) {
        auto text = [](int status, std::string body) {
            return std::pair<PlainAnswer, const char*>{PlainAnswer{.status = status, .headers = {}, .body = std::move(body)},
                                                       kTextType};
        };
        if (form.statement.present) {
            // Only the studio's launchers can tell a good signature; the server
            // can tell a statement made for another build.
            auto digest = form.file->seal();
            if (!digest) return text(500, "cannot store the upload: " + digest.error().message());
            const auto uploaded =
                release::uploadedBuild(form.platform.text, form.version.text, *digest, form.file->size());
            if (auto problem = release::uploadStatementProblem(form.statement.text, form.signature.text, uploaded))
                return text(400, *problem);
        }

        auto build = store_.publish(*form.file, form.version.text, form.platform.text, form.statement.text,
                                    form.signature.text);
        if (!build) return text(500, "cannot publish the build: " + build.error().message());
        if (options_.accessLog) {
            std::fprintf(stderr, "published %s for %s: %lld bytes, sha256 %s\n", build->version.c_str(),
                         build->platform.c_str(), static_cast<long long>(build->size), build->sha256.c_str());
        }
        return {PlainAnswer{.status = 200, .headers = {}, .body = nlohmann::json{{"status", "ok"}, {"data", *build}}.dump()},
                "application/json"};
    }

    // ---- resumable uploads ---------------------------------------------------
    // Discovery is open; everything else needs the admin key.

    Result uploads(MHD_Connection* connection, Exchange& e) {
        if (e.path == kUploadsPath) {
            if (e.method == MHD_HTTP_METHOD_OPTIONS) return answer(connection, e, resumable_.options());
            if (e.method != MHD_HTTP_METHOD_POST) return answer(connection, e, 404, "not found");
            if (!keys_.accepts(headerOf(connection, "X-Admin-Key"))) return answer(connection, e, 401, "invalid admin key");
            return answer(connection, e, resumable_.create(headersOf(connection), std::string(kUploadsPath)));
        }
        const auto id = uploadIdOf(e.path);
        if (!id) return answer(connection, e, 404, "not found");
        if (e.method == MHD_HTTP_METHOD_GET) return answer(connection, e, 405, "use HEAD to ask for an upload's offset");
        if (e.method != MHD_HTTP_METHOD_HEAD && e.method != MHD_HTTP_METHOD_DELETE)
            return answer(connection, e, 404, "not found");
        if (!keys_.accepts(headerOf(connection, "X-Admin-Key"))) return answer(connection, e, 401, "invalid admin key");
        if (e.method == MHD_HTTP_METHOD_HEAD) return answer(connection, e, resumable_.head(*id, headersOf(connection)));
        return answer(connection, e, resumable_.terminate(*id, headersOf(connection)));
    }

    Result beginPatch(MHD_Connection* connection, Exchange& e) {
        if (!keys_.accepts(headerOf(connection, "X-Admin-Key")))
            return refuseEarly(connection, e, 401, "invalid admin key");
        const std::string id = *uploadIdOf(e.path);
        auto begun = resumable_.begin(id, headersOf(connection));
        if (const auto* refusal = std::get_if<PlainAnswer>(&begun);
            refusal && refusal->status == 409 && patches_.endAbandoned(id))
            begun = resumable_.begin(id, headersOf(connection));
        if (auto* refusal = std::get_if<PlainAnswer>(&begun)) return refuseEarly(connection, e, *refusal);
        e.patch = std::make_unique<PatchBody>(resumable_, std::move(std::get<ResumableUploads::Patch>(begun)), patches_,
                                              publisher_, id, e.socket);
        MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, std::min(kPatchIdleSeconds, idleSeconds()));
        return MHD_YES;
    }

    // The body goes to the staged file piece by piece, as it arrives.
    Result continuePatch(MHD_Connection* connection, Exchange& e, std::string_view data, size_t* size) {
        PatchBody& patch = *e.patch;
        if (!data.empty()) {
            *size = 0;
            if (!patch.rate.count(data.size())) return refuse(connection, e, 408, "the upload is too slow");
            if (!patch.write(data)) {
                // Refused before its last byte: the piece is ended, never complete.
                auto ended = patch.end(false);
                return refuse(connection, e, std::get<PlainAnswer>(ended));
            }
            return MHD_YES;
        }
        auto ended = patch.end(true);
        e.patch.reset();
        MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, idleSeconds());
        if (auto* result = std::get_if<PlainAnswer>(&ended)) return answer(connection, e, *result);
        return publishThenAnswer(connection, e, [this, completion = std::get<ResumableUploads::Completion>(ended)] {
            return std::pair<PlainAnswer, const char*>{resumable_.publish(completion), kTextType};
        });
    }

    const ServerOptions& options_;
    const AdminKeys& keys_;
    BuildStore& store_;
    ResumableUploads& resumable_;
    PatchesInProgress patches_;
    // Stopped before the library: its jobs hold connections suspended.
    Publisher publisher_;
    httpd::HeaderDeadline deadline_;
    httpd::Refuser refuser_;
    // Outlives the library's responses, which the daemon's stop releases.
    FileBodies bodies_;
    std::atomic<std::size_t> connections_{0};
    MHD_Daemon* daemon_ = nullptr;
};

namespace {

// Binds and listens on HOST:PORT, so that a port in use fails start-up and
// port 0 is resolved before anything is served.
core::Result<int> listenOn(const std::string& host, int port) {
    const std::string failure = "cannot listen on " + host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr)
        return core::fail(failure);
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) continue;
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 4096) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) return core::fail(failure);
    return fd;
}

int boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

}  // namespace

DistServer::~DistServer() {
    front_.reset();
    if (listener_ >= 0) ::close(listener_);
}

core::Result<std::unique_ptr<DistServer>> DistServer::create(const ServerOptions& options) {
    // A peer that goes away while we write must cost one connection, not the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<DistServer> server(new DistServer());
    server->options_ = options;
    if (options.adminKeysFile) {
        auto keys = AdminKeys::load(*options.adminKeysFile);
        if (!keys) return std::unexpected(keys.error());
        server->keys_ = std::move(*keys);
    }
    auto store = BuildStore::open(options.dataDir);
    if (!store) return std::unexpected(store.error());
    server->store_ = std::move(*store);
    server->store_->onPublish = options.onPublish;
    server->resumable_ = std::make_unique<ResumableUploads>(*server->store_, options.maxUploadBytes);
    if (options.accessLog) {
        server->resumable_->onPublished = [](const Build& build) {
            std::fprintf(stderr, "published %s for %s: %lld bytes, sha256 %s\n", build.version.c_str(),
                         build.platform.c_str(), static_cast<long long>(build.size), build.sha256.c_str());
        };
    }

    auto listener = listenOn(options.host, options.port);
    if (!listener) return std::unexpected(listener.error());
    server->listener_ = *listener;
    server->port_ = boundPort(*listener);
    return server;
}

std::string DistServer::address() const {
    const bool ipv6 = options_.host.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(port_);
}

void DistServer::run() {
    {
        std::lock_guard lock(mutex_);
        if (stopRequested_) return;
        front_ = std::make_unique<HttpFront>(options_, keys_, *store_, *resumable_);
        if (!front_->start(listener_)) {
            front_.reset();
            return;
        }
        listener_ = -1;  // the library owns and closes it now
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopRequested_; });
    lock.unlock();
    front_->stop();
}

void DistServer::stop() {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    changed_.notify_all();
}

}  // namespace distserver
