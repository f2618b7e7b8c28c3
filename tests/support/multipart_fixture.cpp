/*
 * Runs an HTTP server on its own thread, records each request it handles and answers as the test
 * has scripted. A handler copies the scripted behaviour, streams a POST body through a counter
 * that can stall or cut the connection, stores the record and only then fills in the answer. The
 * test and the handlers share the behaviour, the stall flags and the records under one mutex, and
 * one condition variable announces stalls, releases and new records. Script the behaviour before
 * sending the request it is meant for.
 */
#include "support/multipart_fixture.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <httplib.h>

namespace testing_support {
namespace {

// Compares without regard to letter case. The size check comes first because std::equal would
// otherwise read past the end of a shorter b, and the unsigned char parameters keep std::tolower
// from getting a negative value.
bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Gives the port in host byte order, or -1 for another address family, which matches no real port.
int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// cpp-httplib does not hand its handlers the socket; the connection is the one
// socket of this process with these two ports.
void shutDownConnection(int localPort, int remotePort) {
    // Lists the descriptors this process has open.
    DIR* dir = opendir("/dev/fd");
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        // The entries "." and ".." become 0 through atoi, so they are skipped together with the
        // standard streams. The descriptor that reads the listing is skipped as well.
        if (fd <= 2 || fd == dirfd(dir)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        // Fails for descriptors that are not sockets; getpeername below then rules out the
        // listening socket, which has no peer.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
        // The order of the ports matters when the client lives in the same process. With the
        // server on 5000 and the client on 40000, the server's end is local 5000, peer 40000, and
        // the client's end is the reverse. The shutdown leaves the descriptor open, so its owner
        // can still close it.
        if (portOf(local) == localPort && portOf(peer) == remotePort) {
            ::shutdown(fd, SHUT_RDWR);
            break;
        }
    }
    closedir(dir);
}

// Headers cpp-httplib adds to every request for its handlers.
bool addedByServer(const std::string& name) {
    for (const char* own : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"})
        if (name == own) return true;
    return false;
}

// Appends only what still fits under `keep`: with 8 bytes held, a limit of 10 and 5 arriving, 2
// are added. The early return also keeps the unsigned subtraction from wrapping.
void keepPrefix(std::string& into, const char* data, std::size_t n, std::uint64_t keep) {
    if (into.size() >= keep) return;
    into.append(data, std::min<std::uint64_t>(n, keep - into.size()));
}

void respondWith(httplib::Response& res, int status, const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
    res.status = status;
    for (const auto& [k, v] : headers) res.set_header(k, v);
    res.set_content(body, "text/plain");
}

}  // namespace

// An absent header and one with an empty value both give an empty string; headerCount tells them
// apart.
std::string CapturedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (sameText(k, name)) return v;
    return {};
}

std::size_t CapturedRequest::headerCount(const std::string& name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return sameText(h.first, name); }));
}

MultipartServer::MultipartServer(Mode mode) : mode_(mode), server_(std::make_unique<httplib::Server>()) {
    // One request per connection: nothing lingers in keep-alive when the test ends.
    server_->set_keep_alive_max_count(1);

    // Captures nothing, and both handlers hold a copy, because they run after this local is gone.
    auto recordHead = [](const httplib::Request& req) {
        CapturedRequest rec;
        rec.method = req.method;
        // The target keeps the query string and the percent escapes that httplib removes from its
        // decoded path.
        rec.path = req.target;
        for (const auto& [k, v] : req.headers)
            if (!addedByServer(k)) rec.headers.emplace_back(k, v);
        rec.chunked = sameText(rec.header("Transfer-Encoding"), "chunked");
        rec.hasContentLength = rec.headerCount("Content-Length") > 0;
        return rec;
    };

    server_->Get(".*", [this, recordHead](const httplib::Request& req, httplib::Response& res) {
        CapturedRequest rec = recordHead(req);
        rec.complete = true;
        const Behaviour b = behaviour();
        // Stored before the handler returns, and so before the answer goes out: a client that has
        // its answer can rely on the record being there.
        store(std::move(rec));
        respondWith(res, b.status, b.body, b.headers);
    });

    server_->Post(".*", [this, recordHead](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
        CapturedRequest rec = recordHead(req);
        // One copy serves the whole request, so a change made while the body streams in affects
        // later requests only.
        const Behaviour b = behaviour();
        bool cut = false;
        bool stalledOnce = false;
        std::uint64_t received = 0;
        // Called for every chunk of content; false tells the reader to stop. Limits are checked
        // per chunk, so with cutAt 100 and chunks of 60 the cut comes at 120 bytes. When one chunk
        // reaches both limits, the cut wins.
        auto count = [&](std::size_t n) {
            received += n;
            if (b.cutAt && received >= *b.cutAt) {
                shutDownConnection(req.local_port, req.remote_port);
                cut = true;
                return false;
            }
            // A request stalls at most once. After release() the flag stays set, so later stalls
            // pass straight through.
            if (b.stallAt && !stalledOnce && received >= *b.stallAt) {
                stalledOnce = true;
                std::unique_lock lock(mutex_);
                stalled_ = true;
                changed_.notify_all();
                // The wait gives up the mutex, so the test can still call the other methods.
                // Nothing more is read from the connection meanwhile, and the predicate catches a
                // release() that came first.
                changed_.wait(lock, [&] { return released_; });
            }
            return true;
        };

        // In multipart mode, a body of any other content type also takes the raw branch below.
        if (mode_ == Mode::Multipart && req.is_multipart_form_data()) {
            rec.complete = reader(
                [&](const httplib::MultipartFormData& part) {
                    rec.parts.push_back(CapturedPart{part.name, part.filename, part.content_type, {}, 0});
                    return true;
                },
                [&](const char* data, std::size_t n) {
                    // Content without a preceding part header has no part to go to, so reading is
                    // abandoned.
                    if (rec.parts.empty()) return false;
                    auto& part = rec.parts.back();
                    part.size += n;
                    keepPrefix(part.content, data, n, b.keep);
                    return count(n);
                });
        } else {
            // cpp-httplib parses every multipart body it reads; with the type
            // hidden (it is recorded above) it hands the bytes over as they came.
            const_cast<httplib::Request&>(req).headers.erase("Content-Type");
            rec.complete = reader([&](const char* data, std::size_t n) {
                rec.bodyBytes += n;
                keepPrefix(rec.raw, data, n, b.keep);
                return count(n);
            });
        }
        // Cut and abandoned uploads are recorded too, with `complete` false, so waitForRequests
        // counts them.
        store(std::move(rec));
        if (cut) return;
        respondWith(res, b.status, b.body, b.headers);
    });

    // Binding happens before the thread starts, so the port picked by the system is known to url()
    // as soon as the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    // The constructor then waits until the server runs, so that a destructor following at once has
    // a running server to stop.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

MultipartServer::~MultipartServer() {
    // Must come first: a handler held in a stall would keep the server thread from ending, and the
    // join below would hang.
    release();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string MultipartServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void MultipartServer::answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    std::lock_guard lock(mutex_);
    behaviour_.status = status;
    behaviour_.body = std::move(body);
    behaviour_.headers = std::move(headers);
}

void MultipartServer::stallAfter(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    behaviour_.stallAt = bytes;
}

void MultipartServer::cutAfter(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    behaviour_.cutAt = bytes;
}

void MultipartServer::keepBytes(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    behaviour_.keep = bytes;
}

bool MultipartServer::waitStalled(int seconds) {
    std::unique_lock lock(mutex_);
    // Returns at once if a request has stalled at any time before, since the flag is not reset.
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return stalled_; });
}

void MultipartServer::release() {
    {
        // Set under the mutex, so a handler that has just checked the flag and is about to sleep
        // cannot miss the notification.
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

std::vector<CapturedRequest> MultipartServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool MultipartServer::waitForRequests(std::size_t count, int seconds) const {
    std::unique_lock lock(mutex_);
    // Counts from the server's start, not from this call: to wait for one more after 2 records,
    // pass 3.
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return requests_.size() >= count; });
}

MultipartServer::Behaviour MultipartServer::behaviour() const {
    std::lock_guard lock(mutex_);
    return behaviour_;
}

void MultipartServer::store(CapturedRequest request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    changed_.notify_all();
}

}  // namespace testing_support
