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
#include <sys/socket.h>

#include <algorithm>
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

#include "httpd/open_files.hpp"
#include "httpd/server.hpp"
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

class BrowserContext : public bridge::Context {
public:
    BrowserContext(UiLoop& loop, Dialogs& dialogs, EventHub& hub) : loop_(loop), dialogs_(dialogs), hub_(hub) {}

    void emit(const std::string& name) override { send(name, nullptr); }
    void emit(const std::string& name, const nlohmann::json& arg) override { send(name, &arg); }
    // A browser tab has no window the launcher may move or size.
    void minimise() override {}
    void toggleMaximise() override {}
    void quit() override { loop_.quit(); }
    core::Result<std::string> chooseDirectory(const bridge::DirectoryDialog& d) override { return dialogs_.chooseDirectory(d); }
    core::Result<std::string> chooseFile(const bridge::FileDialog& d) override { return dialogs_.chooseFile(d); }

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

// An answer decided from a request's header alone.
struct Declined {
    unsigned status;
    std::string text;
    const char* allow;  // the methods the route takes, when it is the method that is wrong
};

// What the server keeps for one request, from its header to its end.
struct Request : httpd::Exchange::State {
    std::string call;  // the operation's name, for calls
    std::string body;
    std::string path;  // for the page and the event stream
    std::optional<Declined> declined;
    // The call's answer, while its operation runs with the connection suspended.
    std::shared_ptr<httpd::PendingAnswer> pending;
    std::shared_ptr<EventStream> stream;
};

// The event stream's side of one connection, for the response's reader.
struct StreamReader {
    std::shared_ptr<EventStream> stream;
    MHD_Connection* connection;
};

httpd::Answer textAnswer(unsigned status, std::string body) {
    return {.status = status, .body = std::move(body), .type = httpd::kTextType, .headers = {}};
}

// A call's outcome; never stored, so a page reloaded later asks again.
httpd::Answer reply(std::string json) {
    return {.status = MHD_HTTP_OK, .body = std::move(json), .type = "application/json",
            .headers = {{MHD_HTTP_HEADER_CACHE_CONTROL, "no-store"}}};
}

httpd::Options serverOptions(int port, std::chrono::milliseconds headerDeadline) {
    const std::size_t openFiles = httpd::raiseOpenFileLimit();
    return {
        .host = "127.0.0.1",
        .port = port,
        .threads = 1,
        .idleTimeout = std::chrono::seconds(kIdleSeconds),
        .headerTimeout = headerDeadline,
        // Room for every local client the descriptors allow, less a margin
        // for the launcher's own files and transfers.
        .connectionLimit = std::clamp<std::size_t>(openFiles, 256, 65536) - 128,
        .connectionsPerAddress = 0,
        .connectionMemory = 0,
    };
}

class BrowserServer : public httpd::Handler {
public:
    BrowserServer(AssetTable assets, Bridge& bridge, EventHub& hub, std::string token, int port,
                  std::chrono::milliseconds headerDeadline)
        : assets_(assets), bridge_(bridge), hub_(hub), token_(std::move(token)), server_(serverOptions(port, headerDeadline), *this) {}
    ~BrowserServer() override { stop(); }

    core::Status start() {
        if (!server_.start()) {
            const int port = server_.options().port;
            return core::fail(port == 0 ? std::string("cannot listen on 127.0.0.1")
                                        : "cannot listen on 127.0.0.1:" + std::to_string(port));
        }
        hostWithIp_ = "127.0.0.1:" + std::to_string(server_.port());
        hostWithName_ = "localhost:" + std::to_string(server_.port());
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

    int port() const { return server_.port(); }

    // Answers the calls still waiting and ends the streams, so that no
    // connection is suspended when the server stops; then stops it.
    void stop() {
        if (!server_.running()) return;
        keepAlive_ = {};
        {
            std::unique_lock lock(pendingMutex_);
            stopping_ = true;
            // Calls under way (the call that quit, for one) answer themselves
            // first; only what is still waiting after that is told the launcher
            // is going.
            pendingDone_.wait_for(lock, 1s, [this] { return pending_.empty(); });
            for (auto& p : pending_) p->settle(reply(bridge::CallOutcome::failure("the launcher is shutting down").toJson()));
            // Answers already given (the call that quit, for one) go out
            // before the connections close; a client that does not read them
            // is not waited for long.
            pendingDone_.wait_for(lock, 2s, [this] { return pending_.empty(); });
        }
        hub_.closeAll();
        server_.stop();
    }

private:
    bool hostAllowed(std::string_view host) const {
        return host == hostWithIp_ || equalsIgnoringCase(host, hostWithName_);
    }
    bool tokenValid(const httpd::Exchange& x) const {
        const char* token = x.query("token");
        return token != nullptr && sameToken(token, token_);
    }

    // Any framing header counts, even a zero length: the refusal then goes
    // through the refuser, whatever the client sends after it.
    static bool bodyMayFollow(const httpd::Exchange& x) {
        return !x.header(MHD_HTTP_HEADER_CONTENT_LENGTH).empty() || !x.header(MHD_HTTP_HEADER_TRANSFER_ENCODING).empty();
    }
    // Refuses from the header alone, before any of the body is read. When a
    // body may follow, the refuser answers and drains it, so the client reads
    // the answer rather than a reset connection.
    MHD_Result refuse(httpd::Exchange& x, unsigned status, std::string_view text) {
        if (!bodyMayFollow(x) && !x.handedOver()) return x.answer(textAnswer(status, std::string(text)));
        return handOver(x, status, text);
    }
    MHD_Result handOver(httpd::Exchange& x, unsigned status, std::string_view text) {
        httpd::Answer refusal = textAnswer(status, std::string(text));
        const Request* r = x.state<Request>();
        if (r && r->declined && r->declined->allow) refusal.headers.emplace_back("Allow", r->declined->allow);
        return x.refuse(refusal);
    }
    MHD_Result forbid(httpd::Exchange& x) { return refuse(x, MHD_HTTP_FORBIDDEN, "forbidden\n"); }
    MHD_Result tooLarge(httpd::Exchange& x) {
        return refuse(x, MHD_HTTP_CONTENT_TOO_LARGE, "the request body is too large\n");
    }

    void completed(httpd::Exchange& x) override {
        Request* request = x.state<Request>();
        if (request == nullptr) return;
        if (request->pending) {
            std::lock_guard lock(pendingMutex_);
            pending_.erase(request->pending);
            pendingDone_.notify_all();
        }
        if (request->stream) hub_.release(request->stream);
    }

    MHD_Result body(httpd::Exchange& x, std::string_view data) override {
        Request* request = x.state<Request>();
        // A body no route takes, or one already refused.
        if (request == nullptr || request->call.empty()) return MHD_YES;
        if (!data.empty()) {
            if (request->body.size() + data.size() > kMaxBody)
                return handOver(x, MHD_HTTP_CONTENT_TOO_LARGE, "the request body is too large\n");
            request->body.append(data);
            return MHD_YES;
        }
        return runCall(x, *request);
    }

    // The header has arrived: everything a refusal depends on is known.
    MHD_Result begin(httpd::Exchange& x) override {
        x.setState(std::make_unique<Request>());
        Request& r = *x.state<Request>();
        const std::string_view url = x.path();
        const std::string_view method = x.method();

        if (!hostAllowed(x.header(MHD_HTTP_HEADER_HOST))) return forbid(x);

        // Nothing under the bridge answers without the token, whatever the
        // method: not even whether a route exists.
        if (url == "/bridge" || url.starts_with("/bridge/")) {
            if (!tokenValid(x)) return forbid(x);
            return beginBridge(x, r, url, method);
        }
        if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD)
            return x.answer(textAnswer(MHD_HTTP_NOT_FOUND, "not found\n"));
        r.path = std::string(url);
        return x.defer();
    }

    MHD_Result beginBridge(httpd::Exchange& x, Request& r, std::string_view url, std::string_view method) {
        static constexpr std::string_view callPrefix = "/bridge/call/";
        if (url.starts_with(callPrefix) && url.size() > callPrefix.size() &&
            url.find('/', callPrefix.size()) == std::string_view::npos) {
            if (method != MHD_HTTP_METHOD_POST)
                return decline(x, r, MHD_HTTP_METHOD_NOT_ALLOWED, "a call is a POST\n", "POST");
            const std::string_view length = x.header(MHD_HTTP_HEADER_CONTENT_LENGTH);
            std::size_t declared = 0;
            if (!length.empty() &&
                (std::from_chars(length.data(), length.data() + length.size(), declared).ec != std::errc() ||
                 declared > kMaxBody))
                return tooLarge(x);
            r.call = std::string(url.substr(callPrefix.size()));
            return MHD_YES;
        }
        if (url == "/bridge/events") {
            // Only GET opens a stream. A HEAD would open one with nothing
            // to send it to, and its chunked framing would trail the answer.
            if (method != MHD_HTTP_METHOD_GET)
                return decline(x, r, MHD_HTTP_METHOD_NOT_ALLOWED, "the event stream is a GET\n", "GET");
            r.path = std::string(url);
            return x.defer();
        }
        return decline(x, r, MHD_HTTP_NOT_FOUND, "not found\n");
    }

    // An answer decided from the header of a request the token admits.
    // Without a body to follow it goes out on the next call, which keeps the
    // connection; with one, the refuser answers and drains it.
    MHD_Result decline(httpd::Exchange& x, Request& r, unsigned status, std::string_view text,
                       const char* allow = nullptr) {
        r.declined = Declined{status, std::string(text), allow};
        if (bodyMayFollow(x)) return handOver(x, status, text);
        return x.defer();
    }

    MHD_Result respond(httpd::Exchange& x) override {
        Request& r = *x.state<Request>();
        if (r.declined) {
            httpd::Answer answer = textAnswer(r.declined->status, r.declined->text);
            if (r.declined->allow) answer.headers.emplace_back(MHD_HTTP_HEADER_ALLOW, r.declined->allow);
            return x.answer(answer);
        }
        if (r.path == "/bridge/events") return openStream(x, r);
        const Asset* asset = findAsset(assets_, r.path);
        if (asset == nullptr) return x.answer(textAnswer(MHD_HTTP_NOT_FOUND, "not found\n"));
        // The page lives as long as the program: no copy needed.
        MHD_Response* response = MHD_create_response_from_buffer(
            asset->data.size(), const_cast<char*>(asset->data.data()), MHD_RESPMEM_PERSISTENT);
        if (response) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(asset->mimeType).c_str());
        return x.queue(MHD_HTTP_OK, response);
    }

    // The whole body is in: the operation runs while the connection waits
    // suspended, and the reply brings it back to be answered.
    MHD_Result runCall(httpd::Exchange& x, Request& request) {
        request.pending = std::make_shared<httpd::PendingAnswer>();
        std::unique_lock lock(pendingMutex_);
        if (stopping_) {
            lock.unlock();
            return x.answer(reply(bridge::CallOutcome::failure("the launcher is shutting down").toJson()));
        }
        pending_.insert(request.pending);
        x.await(request.pending);
        lock.unlock();
        bridge_.call(request.call, std::move(request.body),
                     [pending = request.pending, name = request.call](const bridge::CallOutcome& outcome) {
                         pending->settle(reply(outcome.toJson()));
                         test_overrides::trace("answered " + name);
                     });
        return MHD_YES;
    }

    MHD_Result openStream(httpd::Exchange& x, Request& request) {
        const int fd = x.socket();
        MHD_Connection* connection = x.connection();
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
                    case EventStream::Take::Data: return static_cast<ssize_t>(taken);
                    case EventStream::Take::Wait: return 0;
                    case EventStream::Take::End: return MHD_CONTENT_READER_END_OF_STREAM;
                    case EventStream::Take::Cut: break;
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
        return x.queue(MHD_HTTP_OK, response);
    }

    AssetTable assets_;
    Bridge& bridge_;
    EventHub& hub_;
    const std::string token_;
    std::string hostWithIp_, hostWithName_;
    std::mutex pendingMutex_;
    std::set<std::shared_ptr<httpd::PendingAnswer>> pending_;
    std::condition_variable pendingDone_;
    bool stopping_ = false;
    std::jthread keepAlive_;
    // Last: it stops first, while what its callbacks use is still there.
    httpd::Server server_;
};

class BrowserShell : public Shell {
public:
    BrowserShell(AssetTable assets, BrowserOptions options) : assets_(assets), options_(std::move(options)) {}

    core::Status run(const bridge::WindowConfig&, Bridge& bridge, const Hooks& hooks) override {
        auto token = newPageToken();
        if (!token) return core::fail(token.error());

        const bool haveDisplay = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
        const bool gtkReady = haveDisplay && gtk_init_check(nullptr, nullptr);
        dialogs_.emplace(gtkReady ? std::string()
                                  : std::string("no display for the file chooser: browser mode shows dialogs only "
                                                "when DISPLAY or WAYLAND_DISPLAY names a desktop session"));
        context_.emplace(loop_, *dialogs_, hub_);

        BrowserServer server(assets_, bridge, hub_, *token, options_.port, options_.headerDeadline);
        if (auto started = server.start(); !started) return started;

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
