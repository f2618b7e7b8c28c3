#include "httpd/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <utility>

namespace httpd {

namespace {

const char* reasonOf(unsigned status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 415: return "Unsupported Media Type";
        case 431: return "Request Header Fields Too Large";
        case 460: return "Checksum Mismatch";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

int socketOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info ? info->connect_fd : -1;
}

int boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool isIpv6(int fd) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 && bound.ss_family == AF_INET6;
}

}  // namespace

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

// ---- PendingAnswer ------------------------------------------------------------

void PendingAnswer::settle(Answer answer) {
    std::lock_guard lock(mutex_);
    if (settled_) return;
    settled_ = true;
    answer_ = std::move(answer);
    if (connection_) MHD_resume_connection(connection_);
}

// ---- Exchange -----------------------------------------------------------------

Exchange::Exchange(Server& server, MHD_Connection* connection, std::string method, std::string path)
    : server_(server),
      connection_(connection),
      method_(std::move(method)),
      path_(std::move(path)),
      socket_(socketOf(connection)) {}

std::string_view Exchange::header(const char* name) const {
    const char* value = MHD_lookup_connection_value(connection_, MHD_HEADER_KIND, name);
    return value ? std::string_view(value) : std::string_view();
}

const char* Exchange::query(const char* name) const {
    return MHD_lookup_connection_value(connection_, MHD_GET_ARGUMENT_KIND, name);
}

std::optional<std::uint64_t> Exchange::declaredLength() const {
    const std::string_view text = header(MHD_HTTP_HEADER_CONTENT_LENGTH);
    std::uint64_t n = 0;
    if (text.empty() || std::from_chars(text.data(), text.data() + text.size(), n).ec != std::errc()) return std::nullopt;
    return n;
}

bool Exchange::mayHaveBody() const {
    return declaredLength().value_or(0) > 0 || !header(MHD_HTTP_HEADER_TRANSFER_ENCODING).empty();
}

std::string Exchange::clientAddress() const {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection_, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return "-";
    char host[NI_MAXHOST];
    const socklen_t length = info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::getnameinfo(info->client_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "-";
    return host;
}

void Exchange::setIdleTimeout(unsigned seconds) {
    MHD_set_connection_option(connection_, MHD_CONNECTION_OPTION_TIMEOUT, seconds);
}

MHD_Result Exchange::queue(unsigned status, MHD_Response* response) {
    if (response == nullptr) return MHD_NO;
    server_.handler_.answered(*this, status);
    const MHD_Result queued = MHD_queue_response(connection_, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result Exchange::answer(const Answer& answer) {
    MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (response) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.type.c_str());
        for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    return queue(answer.status, response);
}

MHD_Result Exchange::defer() {
    deferred_ = true;
    return MHD_YES;
}

MHD_Result Exchange::refuse(const Answer& answer) {
    std::string lines;
    for (const auto& [name, value] : answer.headers) lines += name + ": " + value + "\r\n";
    std::string response = closingAnswer(static_cast<int>(answer.status), reasonOf(answer.status), answer.body, lines);
    const unsigned status = answer.status;
    handedOver_ = true;
    // What the handler kept for the body goes at once (a staged upload is removed).
    state_.reset();
    server_.handler_.answered(*this, status);
    MHD_suspend_connection(connection_);
    server_.refuser_.take(socket_, std::move(response), [connection = connection_, givenBack = &givenBack_] {
        *givenBack = true;
        MHD_resume_connection(connection);
    });
    return MHD_YES;
}

void Exchange::await(std::shared_ptr<PendingAnswer> pending) {
    pending_ = std::move(pending);
    std::lock_guard lock(pending_->mutex_);
    pending_->connection_ = connection_;
    MHD_suspend_connection(connection_);
    if (pending_->settled_) MHD_resume_connection(connection_);
}

// ---- Server -------------------------------------------------------------------

Server::Server(Options options, Handler& handler)
    : options_(std::move(options)), handler_(handler), deadline_(options_.headerTimeout) {}

Server::~Server() { stop(); }

core::Status Server::start() {
    auto listener = listenOn(options_.host, options_.port);
    if (!listener) return std::unexpected(listener.error());
    port_ = boundPort(*listener);

    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (isIpv6(*listener)) flags |= MHD_USE_IPv6;
    std::vector<MHD_OptionItem> items = {
        // First, so that the library says nothing on standard error of its own.
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Server::onLog), this},
        {MHD_OPTION_LISTEN_SOCKET, *listener, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(options_.connectionLimit), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(options_.idleTimeout.count()), nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Server::onConnection), this},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Server::onCompleted), this},
    };
    if (options_.connectionMemory > 0)
        items.push_back({MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(options_.connectionMemory), nullptr});
    if (options_.threads > 1)
        items.push_back({MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(options_.threads), nullptr});
    if (options_.connectionsPerAddress > 0)
        items.push_back(
            {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(options_.connectionsPerAddress), nullptr});
    items.push_back({MHD_OPTION_END, 0, nullptr});

    starting_ = true;
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Server::onRequest, this, MHD_OPTION_ARRAY, items.data(),
                               MHD_OPTION_END);
    starting_ = false;
    std::string reason;
    {
        std::lock_guard lock(logMutex_);
        reason = std::exchange(startLog_, {});
    }
    // On failure the library has closed the listening socket itself.
    if (daemon_ == nullptr)
        return core::fail("cannot start serving on " + options_.host + ":" + std::to_string(port_) +
                          (reason.empty() ? "" : ": " + reason));
    return {};
}

void Server::stop() {
    if (daemon_ == nullptr) return;
    refuser_.releaseAll();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

void Server::onLog(void* self, const char* format, va_list arguments) {
    auto& server = *static_cast<Server*>(self);
    if (!server.starting_) return;
    char line[512];
    std::vsnprintf(line, sizeof line, format, arguments);
    std::string_view text(line);
    while (text.ends_with('\n')) text.remove_suffix(1);
    if (text.empty()) return;
    std::lock_guard lock(server.logMutex_);
    if (!server.startLog_.empty()) server.startLog_ += "; ";
    server.startLog_ += text;
}

void Server::onConnection(void* self, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    auto& server = *static_cast<Server*>(self);
    const int fd = socketOf(connection);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        ++server.connections_;
        server.deadline_.awaiting(fd);
    } else {
        --server.connections_;
        server.deadline_.settled(fd);
    }
}

void Server::onCompleted(void* self, MHD_Connection*, void** slot, MHD_RequestTerminationCode code) {
    auto& server = *static_cast<Server*>(self);
    std::unique_ptr<Exchange> exchange(static_cast<Exchange*>(*slot));
    *slot = nullptr;
    if (!exchange) return;
    if (exchange->pending_) {
        std::lock_guard lock(exchange->pending_->mutex_);
        exchange->pending_->connection_ = nullptr;
    }
    server.handler_.completed(*exchange);
    // A kept-alive connection waits for its next header from now on.
    if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK && !exchange->handedOver_ && exchange->socket_ >= 0)
        server.deadline_.awaiting(exchange->socket_);
}

MHD_Result Server::onRequest(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                             const char* data, size_t* size, void** slot) {
    auto& server = *static_cast<Server*>(self);
    try {
        if (*slot == nullptr) {
            std::unique_ptr<Exchange> exchange(new Exchange(server, connection, method, url));
            server.deadline_.settled(exchange->socket_);
            Exchange& x = *exchange;
            *slot = exchange.release();
            return server.handler_.begin(x);
        }
        Exchange& x = *static_cast<Exchange*>(*slot);
        if (x.deferred_ && *size == 0) {
            x.deferred_ = false;
            return server.handler_.respond(x);
        }
        if (x.handedOver_) {
            *size = 0;
            return x.givenBack_ ? MHD_NO : MHD_YES;  // close once given back
        }
        if (x.pending_) return server.answerPending(x);
        const std::string_view bytes = *size > 0 ? std::string_view(data, *size) : std::string_view();
        *size = 0;
        return server.handler_.body(x, bytes);
    } catch (const std::exception&) {
        auto* x = static_cast<Exchange*>(*slot);
        if (x == nullptr || x->handedOver_) return MHD_NO;
        return x->refuse(Answer{.status = 500, .body = "internal error", .type = kTextType, .headers = {}});
    }
}

MHD_Result Server::answerPending(Exchange& x) {
    Answer answer;
    {
        std::lock_guard lock(x.pending_->mutex_);
        if (!x.pending_->settled_) {
            // Called before it was resumed: wait on.
            MHD_suspend_connection(x.connection_);
            return MHD_YES;
        }
        answer = std::move(*x.pending_->answer_);
        x.pending_->connection_ = nullptr;
    }
    x.pending_.reset();
    return x.answer(answer);
}

}  // namespace httpd
