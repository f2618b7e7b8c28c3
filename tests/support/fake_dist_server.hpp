// A fake of the distribution server on 127.0.0.1 for tests (the reference
// server itself, distserver::DistServer, is tested in tests/tools): answers the
// latest-build query and serves build archives, with or without range support,
// and misbehaves on request (cut connections, stalls, error statuses,
// redirects). Every request is recorded with its headers.
//
//   FakeDistServer server;
//   server.publish("1.4.2", archiveBytes);                // latest answers this build
//   server.queue(FakeDistServer::Answer::cutAt(1000));    // the next download breaks off
//   ... point "dist_server_url" at server.url() ...
//   server.downloadRequests()[1].header("Range");          // "bytes=1000-"
//
// Release channels, as the reference server keeps them: builds held for
// macos, channels (public, or private with an access code) that each point
// at one of them with a statement of their own, the channel listing, the
// admin's builds listing and moves.
//
//   server.hold("1.3.0", archive, "Fixed the bridge.");   // held, on no channel yet
//   server.defineChannel("beta");                          // public
//   server.point("beta", "1.3.0", statement, signature);  // the latest of beta
//   server.defineChannel("staff", "sesame");               // private: X-Channel-Code
//
// Ranges are served in the forms "bytes=N-" and "bytes=N-M".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib { class Server; }

namespace testing_support {

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: path and query, still percent-encoded
    std::string path;    // decoded path
    std::multimap<std::string, std::string> headers;

    // The first value of a header (names without regard to case), or empty text.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

class FakeDistServer {
public:
    // How one download request is answered. The default serves the published
    // archive, honouring "Range" when range support is on.
    struct Answer {
        int status = 0;                           // non-zero: this status with a short text body
        std::optional<std::size_t> cutAfter;      // close the connection after this many body bytes
        std::optional<std::size_t> stallAfter;    // send this many body bytes, then wait for releaseStalls()
        bool stallBeforeHead = false;             // accept the request, answer nothing until released
        std::string redirectTo;                   // 302 to this base address with the same path
        bool ignoreRange = false;                 // answer 200 with the whole archive even to a range
        std::optional<std::size_t> corruptByte;   // flip the bits of the archive byte at this offset

        static Answer withStatus(int s) { return with([&](Answer& a) { a.status = s; }); }
        static Answer cutAt(std::size_t n) { return with([&](Answer& a) { a.cutAfter = n; }); }
        static Answer stallAt(std::size_t n) { return with([&](Answer& a) { a.stallAfter = n; }); }
        static Answer stallFirst() { return with([](Answer& a) { a.stallBeforeHead = true; }); }
        static Answer redirect(std::string base) { return with([&](Answer& a) { a.redirectTo = base; }); }
        static Answer wholeArchive() { return with([](Answer& a) { a.ignoreRange = true; }); }
        static Answer corrupt(std::size_t offset) { return with([&](Answer& a) { a.corruptByte = offset; }); }

    private:
        template <class F>
        static Answer with(F set) {
            Answer a;
            set(a);
            return a;
        }
    };

    FakeDistServer();
    ~FakeDistServer();
    FakeDistServer(const FakeDistServer&) = delete;
    FakeDistServer& operator=(const FakeDistServer&) = delete;

    // "http://127.0.0.1:PORT", without a trailing slash.
    std::string url() const;

    // Publishes a build: the latest-build query describes it (replacing any
    // answer set with setLatestAnswer) and downloads of `version` serve `archive`. `sha256` defaults to the archive's digest;
    // give empty text to publish without one. `size` defaults to the archive's.
    void publish(const std::string& version, std::string archive, std::optional<std::string> sha256 = std::nullopt,
                 std::optional<std::int64_t> size = std::nullopt);
    // Serves downloads of `version` from `archive` without changing what the
    // latest-build query says.
    void serveArchive(const std::string& version, std::string archive);
    // Serves `bytes` at "/files/<name>" (manifests, packs), with the same
    // range support and queued answers as archive downloads.
    void serveFile(const std::string& name, std::string bytes);
    // Body bytes sent in answer to "/files/" requests so far.
    std::uint64_t fileBytesSent() const;
    // The latest-build query answers exactly this, whatever is published.
    void setLatestAnswer(int status, std::string body);
    // The JSON the latest-build query gives for the published build.
    std::string latestJson() const;

    void setRangeSupport(bool on);
    // The next download requests take these answers, one each, in order.
    void queue(Answer answer);
    // Ends every stall: held requests go on with the rest of their answer.
    void releaseStalls();
    // Waits until a request is held in a stall.
    bool waitForStall(std::chrono::milliseconds limit = std::chrono::seconds(20));

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> downloadRequests() const;
    std::vector<RecordedRequest> latestRequests() const;
    std::vector<RecordedRequest> fileRequests() const;

    // Holds a build for macos (and serves its archive) without putting it on
    // a channel. `notes` go with it into every latest answer that names it.
    void hold(const std::string& version, std::string archive, std::string notes = {},
              std::string uploadedAt = "2024-05-01T10:00:00Z");
    // A channel besides live: public, or private when it has a code.
    void defineChannel(const std::string& name, std::optional<std::string> code = std::nullopt);
    // Points `channel` at the held build `version`, served with this
    // statement and signature (base64; empty for none). Once a channel
    // points anywhere, the latest query answers by channel.
    void point(const std::string& channel, const std::string& version, std::string statement = {},
               std::string signature = {});
    // What `channel` points at; empty when nothing.
    std::string pointedAt(const std::string& channel) const;
    // The key the admin routes (builds listing, moves, the manifest) take.
    void setAdminKey(std::string key);
    // Off: a server from before channels, without the channel listing.
    void setChannelRoutes(bool on);

private:
    struct Build {
        std::shared_ptr<const std::string> archive;
    };
    struct HeldBuild {
        std::string version;
        std::int64_t size = 0;
        std::string sha256;
        std::string notes;
        std::string uploadedAt;
        bool signedBuild = false;
    };
    struct Pointer {
        std::string version;
        std::string statement;
        std::string signature;
    };
    struct Channel {
        std::optional<std::string> code;
        std::optional<Pointer> pointer;
    };
    // Called with mutex_ held: the status and body of a channel's latest answer.
    std::pair<int, std::string> channelLatest(const std::string& channel, const std::string* code) const;
    std::string buildsListing(const std::string& channel) const;
    std::pair<int, std::string> move(const std::string& body);
    void record(const RecordedRequest& request);
    Answer nextAnswer();
    // Blocks while stalls are in force; false when the server is shutting down.
    bool stall();

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedRequest> requests_;
    std::map<std::string, Build> builds_;
    std::map<std::string, std::shared_ptr<const std::string>> files_;
    std::uint64_t fileBytesSent_ = 0;
    bool published_ = false;
    std::string latestVersion_;
    std::optional<std::string> latestSha_;
    std::optional<std::int64_t> latestSize_;
    std::optional<std::pair<int, std::string>> latestOverride_;
    bool rangeSupport_ = true;
    std::deque<Answer> answers_;
    std::uint64_t stallGeneration_ = 0;  // bumped by releaseStalls()
    int stalled_ = 0;                    // requests currently held
    bool stopping_ = false;
    std::vector<HeldBuild> held_;        // in the order they were held
    std::map<std::string, Channel> channels_{{"live", Channel{}}};
    bool byChannel_ = false;             // a channel points somewhere
    bool channelRoutes_ = true;
    std::string adminKey_;
};

// SHA-256 of `bytes` as lower-case hexadecimal.
std::string sha256Hex(const std::string& bytes);

}  // namespace testing_support
