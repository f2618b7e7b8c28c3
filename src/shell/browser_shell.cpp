// Browser mode: the embedded page and the bridge over HTTP on 127.0.0.1, for
// development and end-to-end tests. Calls are POST /bridge/call/NAME with a
// JSON array body; events are a server-sent event stream at /bridge/events.
// Everything under /bridge needs the page token, whatever the method (the page
// itself holds nothing secret); every request needs a loopback Host header, so
// neither another web page nor a rebinding host name can drive the launcher.
//
// The server is event-driven (one epoll thread): a call waits for its
// operation with its connection suspended, an event stream parks while it has
// nothing to send, and an idle or slow client costs a socket, never a thread,
// so no local process can crowd out the page. Everything a request is judged
// by - Host, token, size - is checked once its header has arrived, before a
// byte of its body is read.
#include <gtk/gtk.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "httpd/header_deadline.hpp"
#include "httpd/open_files.hpp"
#include "httpd/refuser.hpp"
#include "shell/dialogs.hpp"
#include "shell/event_hub.hpp"
#include "shell/event_payload.hpp"
#include "shell/page_token.hpp"
#include "shell/shell.hpp"
#include "shell/test_overrides.hpp"
#include "shell/ui_loop.hpp"

namespace shell {

namespace {

using namespace std::chrono_literals;

// The page's calls carry a few arguments; nothing it sends comes near this.
constexpr std::size_t kMaxBody = std::size_t{1} << 20;
constexpr auto kKeepAliveEvery = 15s;
// Inactivity (nothing read or written) that ends a connection, in seconds.
// Suspended calls and parked event streams are not inactive.
constexpr unsigned kIdleSeconds = 60;

std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\r', ' ');
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

class BrowserContext : public Context {
public:
    BrowserContext(UiLoop& loop, Dialogs& dialogs, EventHub& hub) : loop_(loop), dialogs_(dialogs), hub_(hub) {}

    void emit(const std::string& name) override { send(name, nullptr); }
    void emit(const std::string& name, const nlohmann::json& arg) override { send(name, &arg); }
    // A browser tab has no window the launcher may move or size.
    void minimise() override {}
    void toggleMaximise() override {}
    void quit() override { loop_.quit(); }
    core::Result<std::string> chooseDirectory(const DirectoryDialog& d) override { return dialogs_.chooseDirectory(d); }
    core::Result<std::string> chooseFile(const FileDialog& d) override { return dialogs_.chooseFile(d); }

private:
    void send(const std::string& name, const nlohmann::json* arg) {
        auto args = eventArguments(arg);
        if (!args) return;
        const std::string line = oneLine(name);
        hub_.publish(line, "event: " + line + "\ndata: " + *args + "\n\n");
    }

    UiLoop& loop_;
    Dialogs& dialogs_;
    EventHub& hub_;
};

// A call whose operation runs while its connection is suspended; the reply
// resumes the connection, unless the connection has gone in the meantime.
struct PendingCall {
    std::mutex mutex;
    MHD_Connection* connection = nullptr;
    std::optional<std::string> answer;

    void settle(std::string text) {
        std::lock_guard lock(mutex);
        if (answer) return;
        answer = std::move(text);
        if (connection) MHD_resume_connection(connection);
    }
};

const char* reasonOf(unsigned status) {
    switch (status) {
        case MHD_HTTP_FORBIDDEN: return "Forbidden";
        case MHD_HTTP_NOT_FOUND: return "Not Found";
        case MHD_HTTP_METHOD_NOT_ALLOWED: return "Method Not Allowed";
        case MHD_HTTP_CONTENT_TOO_LARGE: return "Content Too Large";
        default: return "Error";
    }
}

// An answer decided from a request's header alone.
struct Declined {
    unsigned status;
    std::string text;
    const char* allow;  // the methods the route takes, when it is the method that is wrong
};

// What the server keeps for one request, from its header to its end.
struct Request {
    std::string call;  // the operation's name, for calls
    std::string body;
    bool started = false;
    // Answered on the next call: an answer queued on the first one, while
    // the library has read only the header, makes it close the connection.
    bool deferred = false;
    std::string path;  // for the page and the event stream
    std::optional<Declined> declined;
    bool handedOver = false;  // refused while a body may follow; the connection ends
    // Set by the refuser when it gives the connection back; body bytes the
    // library had already read are dropped until then.
    std::atomic<bool> givenBack{false};
    std::shared_ptr<PendingCall> pending;
    std::shared_ptr<EventStream> stream;
    int socket = -1;
};

// The event stream's side of one connection, for the response's reader.
struct StreamReader {
    std::shared_ptr<EventStream> stream;
    MHD_Connection* connection;
};

MHD_Result answer(MHD_Connection* connection, unsigned status, std::string_view body, const char* type,
                  bool noStore = false) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (noStore) MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

int socketOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info ? info->connect_fd : -1;
}

std::string_view header(MHD_Connection* connection, MHD_ValueKind kind, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, kind, name);
    return value ? std::string_view(value) : std::string_view();
}

class BrowserServer {
public:
    BrowserServer(AssetTable assets, Bridge& bridge, EventHub& hub, std::string token,
                  std::chrono::milliseconds headerDeadline)
        : assets_(assets), bridge_(bridge), hub_(hub), token_(std::move(token)), deadline_(headerDeadline) {}
    ~BrowserServer() { stop(); }

    core::Status start(int port) {
        const std::size_t openFiles = httpd::raiseOpenFileLimit();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Room for every local client the descriptors allow, less a margin
        // for the launcher's own files and transfers.
        const unsigned limit = static_cast<unsigned>(std::clamp<std::size_t>(openFiles, 256, 65536) - 128);
        daemon_ = MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
                                   &BrowserServer::onRequest, this,                               //
                                   MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),   //
                                   MHD_OPTION_CONNECTION_LIMIT, limit,                            //
                                   MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,                   //
                                   MHD_OPTION_NOTIFY_CONNECTION, &BrowserServer::onConnection, this,  //
                                   MHD_OPTION_NOTIFY_COMPLETED, &BrowserServer::onCompleted, this,    //
                                   MHD_OPTION_END);
        if (daemon_ == nullptr)
            return core::fail(port == 0 ? std::string("cannot listen on 127.0.0.1")
                                        : "cannot listen on 127.0.0.1:" + std::to_string(port));
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
        port_ = info ? info->port : port;
        hostWithIp_ = "127.0.0.1:" + std::to_string(port_);
        hostWithName_ = "localhost:" + std::to_string(port_);
        keepAlive_ = std::jthread([this](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any sleeper;
            std::unique_lock lock(mutex);
            while (!sleeper.wait_for(lock, stop, kKeepAliveEvery, [] { return false; })) {
                if (stop.stop_requested()) break;
                hub_.keepAlive();
            }
        });
        return {};
    }

    int port() const { return port_; }

    // Answers the calls still waiting and ends the streams, so that no
    // connection is suspended when the server stops; then stops it.
    void stop() {
        if (daemon_ == nullptr) return;
        keepAlive_ = {};
        {
            std::unique_lock lock(pendingMutex_);
            stopping_ = true;
            // Calls under way (the call that quit, for one) answer themselves
            // first; only what is still waiting after that is told the launcher
            // is going.
            pendingDone_.wait_for(lock, 1s, [this] { return pending_.empty(); });
            for (auto& p : pending_) p->settle(CallOutcome::failure("the launcher is shutting down").toJson());
            // Answers already given (the call that quit, for one) go out
            // before the connections close; a client that does not read them
            // is not waited for long.
            pendingDone_.wait_for(lock, 2s, [this] { return pending_.empty(); });
        }
        hub_.closeAll();
        refuser_.releaseAll();
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }

private:
    bool hostAllowed(std::string_view host) const {
        return host == hostWithIp_ || equalsIgnoringCase(host, hostWithName_);
    }
    bool tokenValid(MHD_Connection* connection) const {
        const char* token = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "token");
        return token != nullptr && sameToken(token, token_);
    }

    static bool bodyMayFollow(MHD_Connection* connection) {
        return !header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH).empty() ||
               !header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING).empty();
    }
    // Refuses from the header alone, before any of the body is read. When a
    // body may follow, the refuser answers and drains it, so the client reads
    // the answer rather than a reset connection.
    MHD_Result refuse(MHD_Connection* connection, Request& request, unsigned status, std::string_view text) {
        if (!bodyMayFollow(connection) && !request.handedOver)
            return answer(connection, status, text, "text/plain; charset=utf-8");
        return handOver(connection, request, status, text);
    }
    MHD_Result handOver(MHD_Connection* connection, Request& request, unsigned status, std::string_view text) {
        request.handedOver = true;
        request.call.clear();
        request.body.clear();
        MHD_suspend_connection(connection);
        const std::string allow =
            request.declined && request.declined->allow ? std::string("Allow: ") + request.declined->allow + "\r\n" : "";
        refuser_.take(request.socket, httpd::closingAnswer(static_cast<int>(status), reasonOf(status), text, allow),
                      [connection, givenBack = &request.givenBack] {
                          *givenBack = true;
                          MHD_resume_connection(connection);
                      });
        return MHD_YES;
    }
    MHD_Result forbid(MHD_Connection* connection, Request& request) {
        return refuse(connection, request, MHD_HTTP_FORBIDDEN, "forbidden\n");
    }
    MHD_Result tooLarge(MHD_Connection* connection, Request& request) {
        return refuse(connection, request, MHD_HTTP_CONTENT_TOO_LARGE, "the request body is too large\n");
    }

    static void onConnection(void* self, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
        auto& server = *static_cast<BrowserServer*>(self);
        const int fd = socketOf(connection);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) server.deadline_.awaiting(fd);
        else server.deadline_.settled(fd);
    }

    static void onCompleted(void* self, MHD_Connection*, void** slot, MHD_RequestTerminationCode code) {
        auto& server = *static_cast<BrowserServer*>(self);
        std::unique_ptr<Request> request(static_cast<Request*>(*slot));
        *slot = nullptr;
        if (!request) return;
        if (request->pending) {
            {
                std::lock_guard lock(request->pending->mutex);
                request->pending->connection = nullptr;
            }
            std::lock_guard lock(server.pendingMutex_);
            server.pending_.erase(request->pending);
            server.pendingDone_.notify_all();
        }
        if (request->stream) server.hub_.release(request->stream);
        // A kept-alive connection waits for its next header from now on.
        if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK && request->socket >= 0)
            server.deadline_.awaiting(request->socket);
    }

    static MHD_Result onRequest(void* self, MHD_Connection* connection, const char* url, const char* method,
                                const char*, const char* upload, size_t* uploadSize, void** slot) {
        auto& server = *static_cast<BrowserServer*>(self);
        auto* request = static_cast<Request*>(*slot);
        if (request == nullptr) return server.begin(connection, url, method, slot);
        if (request->deferred && *uploadSize == 0) {
            request->deferred = false;
            return server.serve(connection, *request);
        }
        if (request->handedOver) {
            *uploadSize = 0;
            return request->givenBack ? MHD_NO : MHD_YES;  // close once given back
        }
        if (*uploadSize > 0 && request->call.empty()) {
            *uploadSize = 0;  // a body no route takes, or one already refused
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            if (request->body.size() + *uploadSize > kMaxBody) {
                *uploadSize = 0;
                return server.handOver(connection, *request, MHD_HTTP_CONTENT_TOO_LARGE,
                                       "the request body is too large\n");
            }
            request->body.append(upload, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        if (request->call.empty()) return MHD_YES;
        return server.runCall(connection, *request);
    }

    // The header has arrived: everything a refusal depends on is known.
    MHD_Result begin(MHD_Connection* connection, std::string_view url, std::string_view method, void** slot) {
        auto request = std::make_unique<Request>();
        request->socket = socketOf(connection);
        deadline_.settled(request->socket);
        Request& r = *request;
        *slot = request.release();

        if (!hostAllowed(header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST))) return forbid(connection, r);

        // Nothing under the bridge answers without the token, whatever the
        // method: not even whether a route exists.
        if (url == "/bridge" || url.starts_with("/bridge/")) {
            if (!tokenValid(connection)) return forbid(connection, r);
            return beginBridge(connection, r, url, method);
        }
        if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD)
            return answer(connection, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain; charset=utf-8");
        r.path = std::string(url);
        r.deferred = true;
        return MHD_YES;
    }

    MHD_Result beginBridge(MHD_Connection* connection, Request& r, std::string_view url, std::string_view method) {
        static constexpr std::string_view callPrefix = "/bridge/call/";
        if (url.starts_with(callPrefix) && url.size() > callPrefix.size() &&
            url.find('/', callPrefix.size()) == std::string_view::npos) {
            if (method != MHD_HTTP_METHOD_POST)
                return decline(connection, r, MHD_HTTP_METHOD_NOT_ALLOWED, "a call is a POST\n", "POST");
            const std::string_view length = header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
            std::size_t declared = 0;
            if (!length.empty() &&
                (std::from_chars(length.data(), length.data() + length.size(), declared).ec != std::errc() ||
                 declared > kMaxBody))
                return tooLarge(connection, r);
            r.call = std::string(url.substr(callPrefix.size()));
            return MHD_YES;
        }
        if (url == "/bridge/events") {
            // Only GET opens a stream. A HEAD would open one with nothing
            // to send it to, and its chunked framing would trail the answer.
            if (method != MHD_HTTP_METHOD_GET)
                return decline(connection, r, MHD_HTTP_METHOD_NOT_ALLOWED, "the event stream is a GET\n", "GET");
            r.path = std::string(url);
            r.deferred = true;
            return MHD_YES;
        }
        return decline(connection, r, MHD_HTTP_NOT_FOUND, "not found\n");
    }

    // An answer decided from the header of a request the token admits.
    // Without a body to follow it goes out on the next call, which keeps the
    // connection; with one, the refuser answers and drains it.
    MHD_Result decline(MHD_Connection* connection, Request& r, unsigned status, std::string_view text,
                       const char* allow = nullptr) {
        r.declined = Declined{status, std::string(text), allow};
        if (bodyMayFollow(connection)) return handOver(connection, r, status, text);
        r.deferred = true;
        return MHD_YES;
    }

    MHD_Result serve(MHD_Connection* connection, Request& r) {
        if (r.declined) {
            MHD_Response* response = MHD_create_response_from_buffer(
                r.declined->text.size(), r.declined->text.data(), MHD_RESPMEM_MUST_COPY);
            if (response == nullptr) return MHD_NO;
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
            if (r.declined->allow) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, r.declined->allow);
            const MHD_Result queued = MHD_queue_response(connection, r.declined->status, response);
            MHD_destroy_response(response);
            return queued;
        }
        if (r.path == "/bridge/events") return openStream(connection, r);
        const Asset* asset = findAsset(assets_, r.path);
        if (asset == nullptr) return answer(connection, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain; charset=utf-8");
        // The page lives as long as the program: no copy needed.
        MHD_Response* response = MHD_create_response_from_buffer(
            asset->data.size(), const_cast<char*>(asset->data.data()), MHD_RESPMEM_PERSISTENT);
        if (response == nullptr) return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(asset->mimeType).c_str());
        const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
        MHD_destroy_response(response);
        return queued;
    }

    // The whole body is in: the operation runs while the connection waits
    // suspended, and the reply brings it back to be answered.
    MHD_Result runCall(MHD_Connection* connection, Request& request) {
        if (!request.started) {
            request.started = true;
            request.pending = std::make_shared<PendingCall>();
            std::unique_lock lock(pendingMutex_);
            if (stopping_) {
                lock.unlock();
                return answer(connection, MHD_HTTP_OK, CallOutcome::failure("the launcher is shutting down").toJson(),
                              "application/json", true);
            }
            pending_.insert(request.pending);
            {
                std::lock_guard callLock(request.pending->mutex);
                request.pending->connection = connection;
                MHD_suspend_connection(connection);
            }
            lock.unlock();
            bridge_.call(request.call, std::move(request.body),
                         [pending = request.pending, name = request.call](const CallOutcome& outcome) {
                             pending->settle(outcome.toJson());
                             test_overrides::trace("answered " + name);
                         });
            return MHD_YES;
        }
        std::string text;
        {
            std::lock_guard lock(request.pending->mutex);
            if (!request.pending->answer) {
                MHD_suspend_connection(connection);
                return MHD_YES;
            }
            text = *request.pending->answer;
        }
        return answer(connection, MHD_HTTP_OK, text, "application/json", true);
    }

    MHD_Result openStream(MHD_Connection* connection, Request& request) {
        const int fd = request.socket;
        // A comment first, so the client knows the stream is live.
        request.stream = hub_.open(
            ": connected\n\n", [connection] { MHD_resume_connection(connection); },
            [fd] { ::shutdown(fd, SHUT_RDWR); });
        auto* reader = new StreamReader{request.stream, connection};
        MHD_Response* response = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, 16 * 1024,
            [](void* cls, uint64_t, char* out, size_t capacity) -> ssize_t {
                auto& r = *static_cast<StreamReader*>(cls);
                std::size_t taken = 0;
                switch (r.stream->take(out, capacity, taken, [&r] { MHD_suspend_connection(r.connection); })) {
                    case EventStream::Take::data: return static_cast<ssize_t>(taken);
                    case EventStream::Take::wait: return 0;
                    case EventStream::Take::end: return MHD_CONTENT_READER_END_OF_STREAM;
                    case EventStream::Take::cut: break;
                }
                return MHD_CONTENT_READER_END_WITH_ERROR;
            },
            reader, [](void* cls) { delete static_cast<StreamReader*>(cls); });
        if (response == nullptr) {
            delete reader;
            return MHD_NO;
        }
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
        MHD_destroy_response(response);
        return queued;
    }

    AssetTable assets_;
    Bridge& bridge_;
    EventHub& hub_;
    const std::string token_;
    httpd::HeaderDeadline deadline_;
    httpd::Refuser refuser_;
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
    std::string hostWithIp_, hostWithName_;
    std::mutex pendingMutex_;
    std::set<std::shared_ptr<PendingCall>> pending_;
    std::condition_variable pendingDone_;
    bool stopping_ = false;
    std::jthread keepAlive_;
};

class BrowserShell : public Shell {
public:
    BrowserShell(AssetTable assets, BrowserOptions options) : assets_(assets), options_(std::move(options)) {}

    core::Status run(const WindowConfig&, Bridge& bridge, const Hooks& hooks) override {
        auto token = newPageToken();
        if (!token) return core::fail(token.error());

        const bool haveDisplay = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
        const bool gtkReady = haveDisplay && gtk_init_check(nullptr, nullptr);
        dialogs_.emplace(gtkReady ? std::string()
                                  : std::string("no display for the file chooser: browser mode shows dialogs only "
                                                "when DISPLAY or WAYLAND_DISPLAY names a desktop session"));
        context_.emplace(loop_, *dialogs_, hub_);

        BrowserServer server(assets_, bridge, hub_, *token, options_.headerDeadline);
        if (auto started = server.start(options_.port); !started) return started;

        std::thread starter([&] {
            hooks.startup(*context_);
            bridge.open();
        });

        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/?token=" + *token;
        if (options_.onReady) {
            options_.onReady(url);
        } else {
            std::fputs((url + "\n").c_str(), stdout);
            std::fflush(stdout);
        }
        test_overrides::trace("ready");

        loop_.run();

        starter.join();
        dialogs_->abandon();
        bridge.close();
        hooks.shutdown();
        server.stop();
        return {};
    }

private:
    AssetTable assets_;
    BrowserOptions options_;
    // Members rather than locals of run(): a call still in flight when run()
    // returns may yet use them.
    UiLoop loop_;
    std::optional<Dialogs> dialogs_;
    EventHub hub_;
    std::optional<BrowserContext> context_;
};

}  // namespace

std::unique_ptr<Shell> makeBrowserShell(AssetTable assets, BrowserOptions options) {
    return std::make_unique<BrowserShell>(assets, std::move(options));
}

}  // namespace shell
