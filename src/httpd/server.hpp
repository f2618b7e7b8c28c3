// The HTTP server both of our servers run on: libmicrohttpd driven the way
// they need it. A connection costs a socket and a small buffer, never a
// thread; a request's header is bounded in time (HeaderDeadline); a refusal
// that may still have a body coming is answered by the Refuser while the
// connection is suspended; and an answer worked out elsewhere is awaited with
// the connection suspended. The routes are the Handler's.
#pragma once

#include <microhttpd.h>

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "httpd/header_deadline.hpp"
#include "httpd/refuser.hpp"

namespace httpd {

inline constexpr const char* kTextType = "text/plain; charset=utf-8";

struct Options {
    std::string host = "127.0.0.1";  // a numeric address or a name
    int port = 0;                    // 0: any free port
    // 1: one event thread for every connection; more: a pool of them.
    std::size_t threads = 1;
    // Nothing read or written for this long ends a connection; a suspended one is never idle.
    std::chrono::seconds idleTimeout{60};
    // A request's header must have arrived this long after the connection
    // began (or after its previous request ended).
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
    // Connections beyond this are closed by the library unanswered (see
    // raiseOpenFileLimit for the descriptors there are).
    std::size_t connectionLimit = 1024;
    std::size_t connectionsPerAddress = 0;  // 0: no cap
    std::size_t connectionMemory = 0;       // buffer bytes per connection; 0: the library's default
};

// An answer whose body is text held in memory.
struct Answer {
    unsigned status = 200;
    std::string body;
    std::string type = kTextType;  // Content-Type; a refusal is always text
    std::vector<std::pair<std::string, std::string>> headers;  // sent after Content-Type, in order
};

// An answer worked out on another thread while its connection waits
// suspended (Exchange::await). The first settle() wins.
class PendingAnswer {
public:
    // From any thread: the answer goes out, unless the request has ended.
    void settle(Answer answer);

private:
    friend class Exchange;
    friend class Server;
    std::mutex mutex_;
    MHD_Connection* connection_ = nullptr;  // guarded; null before await() and once the request has ended
    bool settled_ = false;                  // guarded
    std::optional<Answer> answer_;          // guarded
};

class Server;

// One request, from its header to its end.
class Exchange {
public:
    // What a handler keeps for a request; dropped when the request is refused.
    struct State {
        virtual ~State() = default;
    };

    const std::string& method() const { return method_; }
    const std::string& path() const { return path_; }
    int socket() const { return socket_; }
    MHD_Connection* connection() const { return connection_; }
    // A request header, or empty.
    std::string_view header(const char* name) const;
    // A query argument, or null.
    const char* query(const char* name) const;
    // Content-Length, when it is given and a number.
    std::optional<std::uint64_t> declaredLength() const;
    // A body of at least a byte is announced (a length or a transfer coding).
    bool mayHaveBody() const;
    // The client's numeric address, or "-".
    std::string clientAddress() const;
    // Replaces the idle time-out for this connection.
    void setIdleTimeout(unsigned seconds);

    template <typename T>
    T* state() const {
        return static_cast<T*>(state_.get());
    }
    void setState(std::unique_ptr<State> state) { state_ = std::move(state); }

    // Queues `response` (which it destroys); null fails the connection.
    MHD_Result queue(unsigned status, MHD_Response* response);
    MHD_Result answer(const Answer& answer);
    // Answered on the library's next call, with no body bytes. An answer
    // queued while the library has read only the header makes it close the
    // connection; one queued then keeps it.
    MHD_Result defer();
    // Answers a request whose body may be partly unread: the connection is
    // suspended and handed to the refuser, which writes the answer, drains
    // what follows and gives the connection back to be closed.
    MHD_Result refuse(const Answer& answer);
    bool handedOver() const { return handedOver_; }
    // Suspends the connection until `pending` is settled; its answer then goes out.
    void await(std::shared_ptr<PendingAnswer> pending);

private:
    friend class Server;
    Exchange(Server& server, MHD_Connection* connection, std::string method, std::string path);

    Server& server_;
    MHD_Connection* const connection_;
    const std::string method_, path_;
    const int socket_;
    bool deferred_ = false;
    bool handedOver_ = false;
    // Set by the refuser when it gives the connection back. Until then the
    // library may still hand over body bytes it had read: they are dropped,
    // since ending the connection then would close the socket under the refuser.
    std::atomic<bool> givenBack_{false};
    std::shared_ptr<PendingAnswer> pending_;
    std::unique_ptr<State> state_;
};

// What a server does with its requests. Every call is on one of the
// library's threads, for one request at a time.
class Handler {
public:
    virtual ~Handler() = default;
    // The header has arrived; nothing of the body is read yet.
    virtual MHD_Result begin(Exchange& exchange) = 0;
    // Answers a request begin() deferred.
    virtual MHD_Result respond(Exchange& exchange) = 0;
    // Body bytes as they arrive (all taken), then once more with none when the body is complete.
    virtual MHD_Result body(Exchange& exchange, std::string_view data) = 0;
    // The request has ended, answered or not.
    virtual void completed(Exchange&) {}
    // An answer is queued or a refusal handed over, with this status.
    virtual void answered(const Exchange&, unsigned) {}
};

class Server {
public:
    Server(Options options, Handler& handler);
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on the options' address and serves. Fails with "cannot listen
    // on HOST:PORT", or "cannot start serving on HOST:PORT" and the library's reason.
    core::Status start();
    // Closes every connection: a refusal still draining is given back first,
    // so that no connection is suspended (the handler must have answered
    // what it had suspended). May be called again.
    void stop();

    bool running() const { return daemon_ != nullptr; }
    int port() const { return port_; }
    const Options& options() const { return options_; }
    // Connections open now, answered or not.
    std::size_t connections() const { return connections_.load(); }

private:
    friend class Exchange;

    static void onConnection(void* self, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode code);
    static void onCompleted(void* self, MHD_Connection* connection, void** slot, MHD_RequestTerminationCode code);
    static MHD_Result onRequest(void* self, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* data, size_t* size, void** slot);
    static void onLog(void* self, const char* format, va_list arguments);
    MHD_Result answerPending(Exchange& exchange);

    const Options options_;
    Handler& handler_;
    HeaderDeadline deadline_;
    Refuser refuser_;
    std::atomic<std::size_t> connections_{0};
    // What the library says while it starts; afterwards it is not listened to.
    std::atomic<bool> starting_{false};
    std::mutex logMutex_;
    std::string startLog_;  // guarded by logMutex_
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
};

// Binds and listens on HOST:PORT, so that a port in use fails start-up and
// port 0 is resolved before anything is served: the socket, or "cannot listen on HOST:PORT".
core::Result<int> listenOn(const std::string& host, int port);

}  // namespace httpd
