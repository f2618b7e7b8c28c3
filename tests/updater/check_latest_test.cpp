// The latest-build query against a loopback distribution server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "download_env.hpp"
#include "net/time_limits.hpp"
#include "support/sockets.hpp"
#include "updater/first_json_value.hpp"

namespace {

using download_env::Env;
using namespace std::chrono_literals;

// A server whose latest-build answer starts with `head` and then never ends:
// a body without a length, and a trickle of spaces that keeps the connection
// alive until the client leaves.
class EndlessAnswer {
public:
    // The port is left at zero in `addr`, so the system picks a free one, and getsockname reads it
    // back for url(). The listener is ready before the constructor returns; a client may connect
    // before the thread has reached its accept.
    EndlessAnswer(int status, std::string head) {
        listener_ = testing_support::openStreamSocket();
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, status, head] {
            const int client = testing_support::acceptConnection(listener_, stopping_);
            if (client < 0) return;
            // One read is enough, as the request is not looked at: whatever is asked gets the same
            // answer.
            char request[4096];
            (void)::recv(client, request, sizeof request, 0);
            // With no Content-Length and `Connection: close`, the body ends where the connection
            // ends. The client therefore cannot learn from the headers that it has everything.
            const std::string answer = "HTTP/1.1 " + std::to_string(status) +
                                       " X\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + head;
            bool open = testing_support::sendQuietly(client, answer.data(), answer.size()) > 0;
            // Spaces are insignificant after a JSON value, so the trickle changes nothing in the
            // answer. The loop ends when a send fails because the client has left, or when the
            // destructor sets the flag.
            while (open && !stopping_) {
                std::this_thread::sleep_for(20ms);
                open = testing_support::sendQuietly(client, " ", 1) > 0;
            }
            ::close(client);
        });
    }
    ~EndlessAnswer() {
        // The order matters: the flag is set first so that the thread sees it when it wakes, and
        // the descriptor is closed after the join, because the thread may use it until then.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

TEST(CheckLatest, AnAnswerThatNeverEndsDoesNotHoldTheCheck) {
    struct Case {
        int status;
        std::string head;
        std::optional<std::string> version;  // nothing: no build published
    };
    // A published build has to be taken as soon as its JSON value is complete. For a 404 the
    // status alone decides, so neither a plain text nor an empty body may keep the check waiting
    // for more.
    const Case cases[] = {
        {200, R"({"status":"ok","data":{"version":"2.0","size":5}})", "2.0"},
        // Braces inside strings do not end the value early.
        {200, R"(  {"data":{"version":"}{\"]"}})", "}{\"]"},
        {404, "no build is published for macos", std::nullopt},
        {404, "", std::nullopt},
    };
    for (const auto& c : cases) {
        EndlessAnswer server(c.status, c.head);
        Env env;
        env.settings->modify([&](config::LauncherConfig& s) { s.DistServerURL = server.url(); });
        const auto start = std::chrono::steady_clock::now();
        auto latest = env.engine->CheckLatest();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.head;
        ASSERT_TRUE(latest.has_value()) << c.head << ": " << latest.error().message();
        // Two layers are told apart here: the outer result says whether the check worked, the
        // inner optional whether a build is published.
        ASSERT_EQ(latest->has_value(), c.version.has_value()) << c.head;
        if (c.version) EXPECT_EQ((*latest)->Version, *c.version);
    }
}

// Both opening braces stay unclosed and the spaces that follow cannot complete the value, so
// nothing but the time limit can end this check.
TEST(CheckLatest, AnUnfinishedValueEndsAtTheQueryTimeLimit) {
    EndlessAnswer server(200, R"({"status":"ok","data":{"version":"2.0")");
    Env env;
    // The limits are shared by the whole process. They are changed after Env is built, since its
    // constructor sets the defaults, and put back before the assertions, since a failed ASSERT
    // leaves the function at once.
    const net::TimeLimits saved = net::timeLimits();
    net::TimeLimits limits = saved;
    limits.query = 600ms;
    net::setTimeLimits(limits);
    env.settings->modify([&](config::LauncherConfig& s) { s.DistServerURL = server.url(); });
    const auto start = std::chrono::steady_clock::now();
    auto latest = env.engine->CheckLatest();
    const auto took = std::chrono::steady_clock::now() - start;
    net::setTimeLimits(saved);
    ASSERT_FALSE(latest.has_value());
    EXPECT_TRUE(latest.error().message().starts_with("failed to check for updates: ")) << latest.error().message();
    // libcurl's timer may fire a fraction of a millisecond before ours says
    // the limit is up: what matters is that the check waited for it.
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 5s);
}

TEST(CheckLatest, StopEndsTheCheckAtOnce) {
    EndlessAnswer server(200, R"({"data":{"version":"2.0")");
    Env env;
    env.settings->modify([&](config::LauncherConfig& s) { s.DistServerURL = server.url(); });
    std::stop_source stop;
    std::thread canceller([&] {
        // The delay gives the check time to be under way, so that the stop interrupts a running
        // query rather than preventing one.
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto latest = env.engine->CheckLatest(stop.get_token());
    // Joined ahead of the assertions: an early return with the thread still joinable would end the
    // whole program.
    canceller.join();
    ASSERT_FALSE(latest.has_value());
    EXPECT_EQ(latest.error().message(), "failed to check for updates: context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(FirstJsonValue, FindsTheEndAcrossPieces) {
    struct Case {
        std::vector<std::string> pieces;
        std::optional<std::size_t> piece;  // which piece completes the value
        std::size_t end;                   // bytes of that piece up to the value's end
    };
    // The end is counted within the piece that completes the value. In the second case
    // `[1,{"b":2}]}` is 12 bytes, and the last brace closes the object opened in the first piece.
    // The fourth case breaks off inside a string, so that state has to survive between pieces. A
    // number has no closing mark: "12" may go on, and "34 " ends it at the space, 2 bytes in.
    const Case cases[] = {
        {{R"({"a":1})"}, 0, 7},
        {{R"({"a":)", R"([1,{"b":2}]} tail)"}, 1, 12},
        {{"  \n[1, 2]x"}, 0, 9},
        {{R"({"s":"}\")", R"(x"}  )"}, 1, 3},
        {{R"("text \" more" rest)"}, 0, 14},
        {{"12", "34 "}, 1, 2},
        {{"true,"}, 0, 4},
        {{R"({"unfinished": [)"}, std::nullopt, 0},
        {{"   "}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        updater::FirstJsonValue value;
        std::optional<std::size_t> donePiece;
        std::size_t end = 0;
        // Feeding stops at the piece that completes the value, as a reader of a download would
        // stop.
        for (std::size_t i = 0; i < c.pieces.size() && !donePiece; ++i) {
            if (auto at = value.feed(c.pieces[i])) {
                donePiece = i;
                end = *at;
            }
        }
        EXPECT_EQ(donePiece, c.piece) << c.pieces[0];
        if (c.piece) EXPECT_EQ(end, c.end) << c.pieces[0];
        EXPECT_EQ(value.complete(), c.piece.has_value()) << c.pieces[0];
    }
}

TEST(CheckLatest, ReturnsThePublishedBuild) {
    Env env;
    // The size and digest do not fit the eight bytes of content, which shows that the check passes
    // on what the server states and does not compute them.
    env.server.publish("1.4.2", "zipbytes", "abc123", 4096);
    auto latest = env.engine->CheckLatest();
    ASSERT_TRUE(latest.has_value()) << latest.error().message();
    ASSERT_TRUE(latest->has_value());
    EXPECT_EQ((*latest)->Version, "1.4.2");
    EXPECT_EQ((*latest)->Platform, "macos");
    EXPECT_EQ((*latest)->Size, 4096);
    EXPECT_EQ((*latest)->SHA256, "abc123");
    EXPECT_EQ((*latest)->UploadedAt, "2024-05-01T10:00:00Z");

    auto requests = env.server.latestRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/v1/builds/latest?platform=macos");
    EXPECT_FALSE(requests[0].hasHeader("Range"));
}

TEST(CheckLatest, NotPublishedIsNoRecordAndNoError) {
    Env env;
    // The body is broken JSON, so an attempt to parse it would turn this answer into a failure.
    env.server.setLatestAnswer(404, "this body is not read: {");
    auto latest = env.engine->CheckLatest();
    ASSERT_TRUE(latest.has_value()) << latest.error().message();
    EXPECT_FALSE(latest->has_value());
}

TEST(CheckLatest, FailureTexts) {
    struct Case {
        int status;
        std::string body;
        std::string message;  // exact, or a prefix when it ends in ": "
    };
    // The status is judged before the body: 403 fails although its JSON reports success, and 204
    // fails although it is a 2xx status. In the fourth case the size is a string where a number is
    // expected.
    const Case cases[] = {
        {500, "{}", "server returned status 500"},
        {403, R"({"status":"success","data":{}})", "server returned status 403"},
        {204, "", "server returned status 204"},
        {200, R"({"status":"success","data":{"size":"12"}})", "failed to parse response: "},
        {200, "<html>busy</html>", "failed to parse response: "},
        {200, "", "failed to parse response: "},
    };
    for (const auto& c : cases) {
        Env env;
        env.server.setLatestAnswer(c.status, c.body);
        auto latest = env.engine->CheckLatest();
        ASSERT_FALSE(latest.has_value()) << c.status << " " << c.body;
        // The rest of a parse message comes from the parser, so its beginning is compared and the
        // cause is required to be present.
        if (c.message.ends_with(": ")) {
            EXPECT_TRUE(latest.error().message().starts_with(c.message)) << latest.error().message();
            ASSERT_NE(latest.error().cause(), nullptr);
        } else {
            EXPECT_EQ(latest.error().message(), c.message);
        }
    }
}

TEST(CheckLatest, NoAnswerIsWrappedWithTheClientsReason) {
    Env env;
    // A port with nothing listening: the server of another Env, already gone.
    std::string deadURL;
    {
        // The server is destroyed at the end of this block, while the address copied from it
        // remains.
        testing_support::FakeDistServer gone;
        deadURL = gone.url();
    }
    env.settings->modify([&](config::LauncherConfig& c) { c.DistServerURL = deadURL; });
    auto latest = env.engine->CheckLatest();
    ASSERT_FALSE(latest.has_value());
    EXPECT_TRUE(latest.error().message().starts_with("failed to check for updates: ")) << latest.error().message();
    ASSERT_NE(latest.error().cause(), nullptr);
    EXPECT_FALSE(latest.error().cause()->message().empty());
}

TEST(CheckLatest, BaseAddressIsUsedAsStored) {
    Env env;
    env.server.publish("1", "z");
    struct Case {
        std::string suffix;
        std::string target;
    };
    // The API path is appended to the stored address without tidying it, so a trailing slash gives
    // a double one in the request.
    const Case cases[] = {
        {"", "/api/v1/builds/latest?platform=macos"},
        {"/", "//api/v1/builds/latest?platform=macos"},
        {"/dist", "/dist/api/v1/builds/latest?platform=macos"},
    };
    for (const auto& c : cases) {
        env.settings->modify([&](config::LauncherConfig& s) { s.DistServerURL = env.server.url() + c.suffix; });
        ASSERT_TRUE(env.engine->CheckLatest().has_value());
        EXPECT_EQ(env.server.latestRequests().back().target, c.target);
    }
}

// The tail is 3 << 20, or 3145728, spaces followed by a word that is not JSON. Parsing the body as
// one document would fail at that word; the value in front has to be enough.
TEST(CheckLatest, FirstJsonValueCountsEvenWithALongTail) {
    Env env;
    // Far more trailing bytes than an answer ever needs.
    env.server.setLatestAnswer(200, R"({"data":{"version":"7"}})" + std::string(3 << 20, ' ') + "tail");
    auto latest = env.engine->CheckLatest();
    ASSERT_TRUE(latest.has_value()) << latest.error().message();
    ASSERT_TRUE(latest->has_value());
    EXPECT_EQ((*latest)->Version, "7");
}

}  // namespace
