#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <optional>

#include "crypto/hex.hpp"
#include "net/rate_limiter.hpp"
#include "net/bundled_authorities.hpp"
#include "net/time_limits.hpp"

namespace net {
namespace {

void initialiseCurlOnce() {
    // Both perform() and ConnectionCache come through here, possibly from several threads at once;
    // call_once makes the later ones wait until libcurl is ready.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lowerCase(std::string_view text) {
    std::string out(text);
    // Taking unsigned char keeps tolower defined for bytes from 0x80 up.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The result is a view into `text`, so it lives no longer than the caller's buffer. CR and LF are
// stripped at the back because libcurl passes header lines with their line ending.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// State shared with libcurl's callbacks during one exchange.
struct Exchange {
    const Request* request = nullptr;
    ResponseSink* sink = nullptr;
    CURL* easy = nullptr;
    std::stop_token stop;

    std::map<std::string, std::string> headers;  // of the response being received
    bool delivered = false;                     // onResponse called
    bool skippingRedirectBody = false;
    std::optional<core::Error> ownError;        // the sink's or body source's error
    Response response;

    // When a byte last moved either way; the wait loop ends a silent exchange.
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    curl_off_t movedSoFar = 0;  // received + sent, as libcurl last reported
    bool connected = false;
    void active() { lastActivity = std::chrono::steady_clock::now(); }

    // Hands the status, final URL and headers to the sink at most once. The flag is set before the
    // sink is called, so a sink that refuses the head is not asked again.
    core::Status deliverHead() {
        if (delivered) return {};
        delivered = true;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
        char* url = nullptr;
        // The string belongs to the easy handle, so it is copied before the handle is cleaned up.
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) response.effectiveUrl = url;
        response.headers = headers;
        return sink->onResponse(response);
    }
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    ex->active();
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        ex->headers.clear();  // a new response (redirect, 100 Continue): start over
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        // Names are stored in lower case, so "Content-Type: text/plain" is found as
        // "content-type". When a name repeats, the last value replaces the earlier ones.
        ex->headers[lowerCase(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
    }
    // Any other count would make libcurl abort the transfer, so lines without a colon are accepted
    // too.
    return size * count;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t bytes = size * count;
    // The first piece of the real answer delivers the head, so the sink sees onResponse before any
    // onBody.
    if (!ex->delivered) {
        long status = 0;
        curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
        // The body of a redirect that libcurl is about to follow is not the answer.
        if (ex->request->followRedirects && status >= 300 && status < 400 && ex->headers.count("location"))
            return bytes;
        if (auto st = ex->deliverHead(); !st) {
            ex->ownError = st.error();
            return CURL_WRITEFUNC_ERROR;
        }
    }
    if (ex->stop.stop_requested()) return CURL_WRITEFUNC_ERROR;
    if (ex->request->receiveLimit) {
        // This wait blocks the whole transfer loop, so it gets the stop token as well.
        if (!ex->request->receiveLimit->acquire(bytes, ex->stop)) return CURL_WRITEFUNC_ERROR;
    }
    // Time spent waiting for the limit is not silence from the peer.
    ex->active();
    if (auto st = ex->sink->onBody(std::span<const char>(data, bytes)); !st) {
        ex->ownError = st.error();
        return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
}

size_t onBodyRequest(char* buffer, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    if (ex->stop.stop_requested()) return CURL_READFUNC_ABORT;
    std::size_t room = size * count;
    // The size is settled before the body source is read, because bytes taken from it cannot be
    // put back.
    if (ex->request->sendLimit) room = ex->request->sendLimit->pieceSize(room);
    auto got = ex->request->body(std::span<char>(buffer, room));
    if (!got) {
        ex->ownError = got.error();
        return CURL_READFUNC_ABORT;
    }
    // Zero bytes mean the end of the body, which libcurl learns from the returned 0; nothing is
    // charged for it.
    if (ex->request->sendLimit && *got > 0) {
        if (!ex->request->sendLimit->acquire(*got, ex->stop)) return CURL_READFUNC_ABORT;
    }
    ex->active();
    return *got;
}

int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* ex = static_cast<Exchange*>(user);
    // libcurl also calls this when nothing has moved, so only a changed total counts as activity.
    // Uploads and downloads are added together: either one keeps the exchange alive.
    if (received + sent != ex->movedSoFar) {
        ex->movedSoFar = received + sent;
        ex->active();
    }
    // A non-zero answer aborts the transfer; perform() then finds the stop requested and reports a
    // cancellation.
    return ex->stop.stop_requested() ? 1 : 0;
}

// Failures a later attempt may not meet: the peer went away, was not there
// yet, or was too slow. Everything else says the request itself cannot work.
bool isTransportFailure(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PARTIAL_FILE:
        // Covers both the connect limit and the request's overall time limit, which libcurl
        // reports with the same code.
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_QUIC_CONNECT_ERROR:
        case CURLE_AGAIN:
            return true;
        default:
            return false;
    }
}

class BoundedSink : public ResponseSink {
public:
    explicit BoundedSink(std::size_t limit) : limit_(limit) {}
    core::Status onResponse(const Response&) override { return {}; }
    core::Status onBody(std::span<const char> bytes) override {
        // Checked before appending, so the body never grows past the limit. With a limit of 10 and
        // 8 bytes held, 2 more are accepted and 3 are refused, which ends the transfer.
        if (body.size() + bytes.size() > limit_)
            return core::fail("response body exceeds " + std::to_string(limit_) + " bytes");
        body.append(bytes.data(), bytes.size());
        return {};
    }
    std::string body;

private:
    std::size_t limit_;
};

std::string escape(std::string_view text, bool keepSlash) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out += crypto::toHex(std::span<const std::uint8_t>(&c, 1), crypto::LetterCase::Upper);
        }
    }
    return out;
}

}  // namespace

ConnectionCache::ConnectionCache() {
    initialiseCurlOnce();
    CURLSH* share = curl_share_init();
    // Only connections are shared. No lock functions are set, so libcurl requires that a share be
    // used by one thread at a time.
    if (share) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    share_ = share;
}

ConnectionCache::~ConnectionCache() {
    // libcurl refuses to free a share that an easy handle still uses, so a cache must outlive the
    // requests made with it.
    if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

// Succeeds for any complete answer, including statuses such as 404, which callers must check
// themselves. `why` may be null; otherwise it tells a failure of the transport from one of the
// request, the sink or a cancellation.
core::Result<Response> perform(const Request& request, ResponseSink& sink, std::stop_token stop, FailureKind* why) {
    initialiseCurlOnce();
    FailureKind ignoredKind = FailureKind::None;
    FailureKind& kind = why ? *why : ignoredKind;
    kind = FailureKind::None;
    if (stop.stop_requested()) {
        kind = FailureKind::Canceled;
        return core::fail(core::canceled());
    }
    const TimeLimits defaults = timeLimits();
    // A limit of zero in the request means the default.
    const auto connectLimit = request.connectTimeLimit.count() > 0 ? request.connectTimeLimit : defaults.connect;
    const auto stallLimit = request.stallLimit.count() > 0 ? request.stallLimit : defaults.stall;

    CURL* easy = curl_easy_init();
    if (!easy) return core::fail("cannot create an HTTP request");
    Exchange ex;
    ex.request = &request;
    ex.sink = &sink;
    ex.easy = easy;
    ex.stop = stop;

    // libcurl writes here during the transfer, so the buffer must outlive the handle's use. It
    // starts empty so that an unwritten message can be recognised below.
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_slist* headerList = nullptr;
    for (const auto& [name, value] : request.headers)
        headerList = curl_slist_append(headerList, (name + ": " + value).c_str());

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for time-outs, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::optional<std::string> authorities = authoritiesFile();
    if (authorities) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, authorities->c_str());
        // Clears the built-in directory of authorities, so that peers are verified against the
        // chosen file alone.
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Without this limit a redirect could lead to another protocol that libcurl supports.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    // Under a bandwidth limit each piece waits for its share while the socket
    // is not read; smaller pieces keep the sender from timing out meanwhile.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, request.receiveLimit ? 128L * 1024L : 512L * 1024L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBodyData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
    // Progress calls are off by default; the stop check and the activity clock in onProgress
    // depend on them.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Tarvine-Launcher");
    if (request.timeLimit.count() > 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeLimit.count()));

    if (request.body) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, onBodyRequest);
        curl_easy_setopt(easy, CURLOPT_READDATA, &ex);
        // A known size is sent as Content-Length; without one the body goes out in chunks until
        // the source returns 0.
        if (request.bodySize) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*request.bodySize));
        } else {
            headerList = curl_slist_append(headerList, "Transfer-Encoding: chunked");
        }
        // An empty value removes the header, so libcurl does not hold the body back waiting for a
        // 100 Continue.
        headerList = curl_slist_append(headerList, "Expect:");
        // Replaces only the method word; the exchange still runs as an upload, so PUT sends its
        // body the same way.
        if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        // Tells libcurl to expect no body; with the method word alone it would wait for the bytes
        // Content-Length announces.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // libcurl keeps the pointer and does not copy the list, which is why it is freed only after
    // the transfer.
    if (headerList) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    if (request.connections && request.connections->handle())
        curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(request.connections->handle()));

    // The multi interface lets a stop request wake the wait at once, whatever
    // phase (resolving, connecting, waiting for the answer, reading) we are in.
    CURLM* multi = curl_multi_init();
    curl_multi_add_handle(multi, easy);
    CURLcode result = CURLE_OK;
    bool canceled = false;
    bool stalled = false;
    {
        // The callback's destructor waits for a call in progress on another thread. This scope
        // therefore has to close before the multi handle is cleaned up, or a late stop could wake
        // a freed handle.
        std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
        int running = 1;
        while (true) {
            CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            if (!running) break;
            if (stop.stop_requested()) {
                canceled = true;
                break;
            }
            // Connecting has its own limit; after that, silence ends the attempt.
            curl_off_t connected = 0;
            // Stays zero until a connection exists. The first round that sees one restarts the
            // silence clock, so a slow connect is not counted as a stall.
            curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
            if (connected > 0 && !ex.connected) {
                ex.connected = true;
                ex.active();
            } else if (connected > 0 && std::chrono::steady_clock::now() - ex.lastActivity > stallLimit) {
                stalled = true;
                break;
            }
            // Waits for socket activity, a wake-up or 100 ms, whichever comes first; the time-out
            // makes sure a silent peer is still measured against the stall limit.
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        if (!canceled) {
            int left = 0;
            // The transfer's own result arrives as a message. After a stall there is none and
            // `result` is still CURLE_OK, so the stall needs its own flag.
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
            }
        }
    }
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);

    core::Result<Response> outcome;
    // The order decides which cause is reported. A failing sink also leaves a libcurl error, so
    // its own error comes first. A stop comes next and wins even if the transfer has just
    // finished.
    if (ex.ownError) {
        kind = FailureKind::Sink;
        outcome = core::fail(*ex.ownError);
    } else if (canceled || stop.stop_requested()) {
        kind = FailureKind::Canceled;
        outcome = core::fail(core::canceled());
    } else if (stalled) {
        kind = FailureKind::Transport;
        const auto seconds = std::chrono::duration<double>(stallLimit).count();
        char text[64];
        // %g drops needless zeros: 30000 ms reads "30" and 1500 ms reads "1.5".
        std::snprintf(text, sizeof text, "%g", seconds);
        outcome = core::fail(std::string("connection stalled: no data for ") + text + " s");
    } else if (result != CURLE_OK) {
        kind = isTransportFailure(result) ? FailureKind::Transport : FailureKind::Request;
        // The buffer holds details of this attempt; the general text for the code serves when
        // libcurl wrote none.
        std::string reason = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(result));
        outcome = core::fail(reason);
    } else if (auto st = ex.deliverHead(); !st) {
        // Only an answer without body data gets its head delivered this late, and the sink can
        // still refuse it.
        kind = FailureKind::Sink;
        outcome = core::fail(st.error());
    } else {
        outcome = ex.response;
    }
    curl_slist_free_all(headerList);
    curl_easy_cleanup(easy);
    return outcome;
}

// On failure the part of the body already received is dropped. A body over maxBodyBytes fails the
// whole call and is not cut short.
core::Result<BufferedResponse> fetch(const Request& request, std::stop_token stop, std::size_t maxBodyBytes) {
    BoundedSink sink(maxBodyBytes);
    auto head = perform(request, sink, stop);
    if (!head) return core::fail(head.error());
    return BufferedResponse{std::move(*head), std::move(sink.body)};
}

// The slash is escaped too, so "a/b" stays one segment as "a%2Fb".
std::string escapePathSegment(std::string_view text) { return escape(text, false); }
std::string escapeQueryValue(std::string_view text) { return escape(text, false); }

}  // namespace net
