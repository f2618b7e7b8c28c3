// One HTTP request type over libcurl, shared by every network feature.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace net {

// Whether `value` may travel as a header value: a line break or NUL would end
// the header and let the value's text add headers of its own.
inline bool fitsInHeader(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

class RateLimiter;

// Keeps connections open from one request to the next, so a request to a
// server asked before skips the connect (and TLS) handshake: a round trip or
// two to a distant server. For requests made one after another, from one
// thread at a time.
class ConnectionCache {
public:
    ConnectionCache();
    ~ConnectionCache();
    ConnectionCache(const ConnectionCache&) = delete;
    ConnectionCache& operator=(const ConnectionCache&) = delete;
    void* handle() const { return share_; }

private:
    void* share_;
};

// Produces the request body while it is sent. Fills `buffer` and returns the
// number of bytes written; 0 marks the end of the body. An error aborts the request.
using BodySource = std::function<core::Result<std::size_t>(std::span<char> buffer)>;

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Streamed request body. Without `bodySize` it is sent with chunked transfer coding.
    BodySource body;
    std::optional<std::int64_t> bodySize;
    // Overall time limit of the exchange; zero means none.
    std::chrono::milliseconds timeLimit{0};
    // Connecting, and the longest time without a byte moving either way; zero
    // takes the process-wide figures of timeLimits().
    std::chrono::milliseconds connectTimeLimit{0};
    std::chrono::milliseconds stallLimit{0};
    // Shared bandwidth limits the answer's body and the request's body pass
    // through (not owned; may be null).
    RateLimiter* receiveLimit = nullptr;
    RateLimiter* sendLimit = nullptr;
    // When false a redirect is the answer itself (status 3xx with its body), so
    // requests carrying a credential never reach another address.
    bool followRedirects = true;
    // Where the connection is taken from and left for the next request (not
    // owned; may be null: a connection of its own, closed at the end).
    ConnectionCache* connections = nullptr;
};

struct Response {
    long status = 0;
    // Header names in lower case; of repeated headers the last one counts.
    std::map<std::string, std::string> headers;
    // The address that answered, after redirects.
    std::string effectiveUrl;

    const std::string* header(const std::string& lowerCaseName) const {
        auto it = headers.find(lowerCaseName);
        return it == headers.end() ? nullptr : &it->second;
    }
};

// The error a sink stops the transfer with once it has read all it needs;
// `perform` hands it back like any other sink error.
inline core::Error answerRead() { return core::Error("answer read", core::ErrorKind::AnswerRead); }

// Receives the answer of the final (post-redirect) response.
class ResponseSink {
public:
    virtual ~ResponseSink() = default;
    // Called once, before the first body byte (or at the end when the body is empty).
    // An error aborts the transfer.
    virtual core::Status onResponse(const Response& response) = 0;
    // Called with each piece of the body; an error aborts the transfer.
    virtual core::Status onBody(std::span<const char> bytes) = 0;
};

// Why an exchange ended without an answer.
enum class FailureKind {
    None,
    Canceled,   // the stop token
    Transport,  // refused, reset, timed out, stalled, cut short: a later attempt may succeed
    Sink,       // the sink's or body source's own error
    Request,    // the request cannot work (malformed address, protocol, TLS peer): permanent
};

// Sends the request and streams the answer into `sink`. Returns the response
// head on success (any status), or the error that stopped the exchange: the
// sink's or body source's own error unchanged, "context canceled" when `stop`
// was requested, otherwise libcurl's reason. Redirects are followed, carrying
// the request's headers. TLS peers are always verified (against the system's
// authorities, or a test build's testAuthorities()). `why`, when given,
// receives the kind of failure (None on success).
core::Result<Response> perform(const Request& request, ResponseSink& sink, std::stop_token stop = {},
                               FailureKind* why = nullptr);

// Convenience: the whole body in memory, bounded. Bodies longer than
// `maxBodyBytes` fail with "response body exceeds N bytes".
struct BufferedResponse {
    Response head;
    std::string body;
};
core::Result<BufferedResponse> fetch(const Request& request, std::stop_token stop = {},
                                     std::size_t maxBodyBytes = 16u << 20);

// Percent-encodes `text` for use as one path segment (RFC 3986 unreserved characters stay).
std::string escapePathSegment(std::string_view text);
// Percent-encodes `text` for use as a query value.
std::string escapeQueryValue(std::string_view text);

}  // namespace net
