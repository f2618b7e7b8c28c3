// Browser mode in-process, over real HTTP: the page, the call endpoint, the
// event stream, the token and Host checks, start-up gating and quitting.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "httpd/open_files.hpp"
#include "shell/shell.hpp"
#include "support/launcher_process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
// Runs the browser shell on a thread of the test process and talks to it over loopback HTTP. The
// fixture starts the shell, learns port and token from the URL it reports, and holds start-up at a
// gate until the test calls releaseStartup; before that no call is answered. Requests go through
// an HTTP client where a plain answer is enough, and through raw sockets where framing, unfinished
// headers or stalled reading matter. Bound functions reach the running shell through context_ to
// emit events or quit, and TearDown uses the same route to stop it.
constexpr auto kDeadlock = 30s;
// The longest text an Echo call may carry: its body, ["..."], is then exactly 1 MiB.
constexpr std::size_t kMaxArgumentText = (std::size_t{1} << 20) - 4;

// index.html is what the shell serves at "/", and the script is served under its own name. The
// text "console.log(1)" also serves the raw-socket test as the mark that a whole answer has
// arrived.
const shell::Asset kAssets[] = {
    {"index.html", "text/html; charset=utf-8", "<p>page</p>"},
    {"assets/app.js", "text/javascript; charset=utf-8", "console.log(1)"},
};

class BrowserModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        table_.bindFunction("Echo", [](const std::string& s) { return s; });
        table_.bindFunction("Emit", [this](const std::string& name, double value) {
            if (value < 0) context_.load()->emit(name);
            else context_.load()->emit(name, json{{"value", value}});
        });
        table_.bindFunction("Quit", [this]() { context_.load()->quit(); });
        table_.bindFunction("EmitMany", [this](const std::string& name, double count, double size) {
            const json padded{{"pad", std::string(static_cast<std::size_t>(size), 'x')}};
            for (int i = 0; i < static_cast<int>(count); ++i) context_.load()->emit(name, padded);
        });

        std::promise<std::string> ready;
        auto url = ready.get_future();
        auto shell = shell::makeBrowserShell(kAssets, shell::BrowserOptions{
                                                          .port = 0,
                                                          .onReady = [&ready](const std::string& u) { ready.set_value(u); },
                                                          .headerDeadline = headerDeadline_,
                                                      });
        runner_ = std::thread([this, shell = std::move(shell)] {
            const shell::Hooks hooks{
                .startup =
                    [this](bridge::Context& ctx) {
                        context_ = &ctx;
                        startupGate_.wait();
                    },
                .shutdown = [this] { ++shutdowns_; },
            };
            status_ = shell->run(bridge::WindowConfig{}, bridge_, hooks);
            finished_ = true;
        });
        ASSERT_EQ(url.wait_for(kDeadlock), std::future_status::ready);
        url_ = url.get();
        const auto address = testing_support::parseBridgeAddress(url_);
        ASSERT_NE(address.port, 0) << url_;
        port_ = address.port;
        token_ = address.token;
    }
    void TearDown() override {
        releaseStartup();
        if (!finished_) {
            client().Post(path("/bridge/call/Quit"), "[]", "application/json");
        }
        runner_.join();
    }

    void releaseStartup() {
        // Tests and TearDown both come through here, and setting a promise twice throws; the
        // exchange lets the first caller through and turns later ones into no-ops.
        if (!released_.exchange(true)) startupRelease_.set_value();
    }
    // Hands out a new client, and so a new connection, each time. A request held open on one, such
    // as an event stream, does not hold up a request on another.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(kDeadlock);
        return c;
    }
    std::string path(const std::string& p, const std::string& token = "") const {
        // An empty token stands for the right one, so a request without any token has to be
        // written out by hand.
        return p + "?token=" + (token.empty() ? token_ : token);
    }
    httplib::Result call(const std::string& name, const std::string& args) const {
        // A true Result means that an answer arrived, not that the operation succeeded: faults of
        // the operation also come with status 200 and are told apart by the body.
        return client().Post(path("/bridge/call/" + name), args, "application/json");
    }
    // The head of a request, as a client that means to send a body writes it.
    std::string head(const std::string& method, const std::string& target, const std::string& host,
                     const std::string& extra = "") const {
        // An empty host stands for the server's own address and port. The blank line that ends the
        // header follows extra directly, so extra must consist of whole lines, each with its own
        // "\r\n", as in "Content-Length: 5\r\n".
        return method + " " + target + " HTTP/1.1\r\nHost: " +
               (host.empty() ? "127.0.0.1:" + std::to_string(port_) : host) + "\r\n" + extra + "\r\n";
    }

    // Reads the event stream on a thread of its own until an event named
    // "last" arrives; the thread is joined when the reader goes.
    class EventStreamReader {
    public:
        explicit EventStreamReader(const BrowserModeTest& test)
            : reader_([this, &test] {
                  // Data arrives in pieces of any size, so a marker may be split between two of
                  // them. Searching the collected text instead of the latest piece still finds it.
                  std::string buffer;
                  bool isConnected = false;
                  test.client().Get(test.path("/bridge/events").c_str(), [&](const char* data, std::size_t n) {
                      buffer.append(data, n);
                      // The flag keeps the promise from being set a second time, which would
                      // throw, as the marker stays in the buffer for later pieces.
                      if (!isConnected && buffer.find(": connected") != std::string::npos) {
                          isConnected = true;
                          connected_.set_value();
                      }
                      // Returning false makes the client give up the request. That ends the
                      // thread, which would otherwise go on reading a stream that has no end.
                      if (buffer.find("event: last") != std::string::npos) {
                          received_.set_value(buffer);
                          return false;
                      }
                      return true;
                  });
              }) {}
        // The join returns once the request has ended, which a test brings about by emitting
        // "last". Readers are locals of a test, so they are gone before TearDown asks the shell to
        // quit.
        ~EventStreamReader() { reader_.join(); }
        EventStreamReader(const EventStreamReader&) = delete;
        EventStreamReader& operator=(const EventStreamReader&) = delete;

        // Whether the stream announced itself connected in time.
        bool connected() { return connected_.get_future().wait_for(kDeadlock) == std::future_status::ready; }
        // Everything read up to and with "last", or nothing if it did not come in time.
        std::optional<std::string> untilLast() {
            // A promise gives out its future once and throws on a second request, so this may be
            // called one time per reader; the same goes for connected.
            auto text = received_.get_future();
            if (text.wait_for(kDeadlock) != std::future_status::ready) return std::nullopt;
            return text.get();
        }

    private:
        std::promise<void> connected_;
        std::promise<std::string> received_;
        std::thread reader_;  // last: starts once the promises exist
    };

    // The launcher's own, unless a test means to wait it out.
    std::chrono::milliseconds headerDeadline_ = shell::BrowserOptions{}.headerDeadline;
    bridge::BindingTable table_;
    shell::Bridge bridge_{table_};
    std::atomic<bridge::Context*> context_{nullptr};
    std::promise<void> startupRelease_;
    // Made from startupRelease_, so the promise must come first in the class.
    std::shared_future<void> startupGate_ = startupRelease_.get_future().share();
    std::atomic<bool> released_{false};
    std::thread runner_;
    core::Status status_;
    std::atomic<bool> finished_{false};
    std::atomic<int> shutdowns_{0};
    std::string url_, token_;
    int port_ = 0;
};

TEST_F(BrowserModeTest, CallsAreAnsweredOnlyAfterStartup) {
    // The call blocks until it is answered, so it needs a thread of its own while this one watches
    // it wait and then opens the gate.
    auto pending = std::async(std::launch::async, [&] { return call("Echo", R"(["early"])"); });
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    releaseStartup();
    auto res = pending.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body), json({{"result", "early"}}));
}

TEST_F(BrowserModeTest, ServesThePageAndAnswersCalls) {
    releaseStartup();
    auto page = client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "<p>page</p>");
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    auto script = client().Get("/assets/app.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->body, "console.log(1)");
    auto missing = client().Get("/assets/none.js");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    struct Case {
        std::string name, args;
        json expected;
    };
    // Faults in the name or the arguments still answer with status 200 and carry an error member.
    // In the last row %6F is the letter o, so the path names Echo only if the server decodes it
    // before looking the operation up.
    const std::vector<Case> cases = {
        {"Echo", R"(["h\u00e9llo"])", {{"result", "h\xC3\xA9llo"}}},
        {"Unknown", "[]", {{"error", "unknown operation \"Unknown\""}}},
        {"Echo", "[1]", {{"error", "Echo: argument 1 must be a string, got number"}}},
        {"Echo", "not json", {{"error", "Echo: the arguments are not valid JSON"}}},
        {"Ech%6F", R"(["decoded name"])", {{"result", "decoded name"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args);
        auto res = call(c.name, c.args);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(json::parse(res->body), c.expected);
    }
}

TEST_F(BrowserModeTest, RefusesWrongTokensAndForeignHosts) {
    releaseStartup();
    const std::string port = std::to_string(port_);
    struct Case {
        const char* what;
        std::string method, target, host;
        int status;
    };
    const std::string good = "/bridge/call/Echo?token=" + token_;
    const std::vector<Case> cases = {
        {"no token", "POST", "/bridge/call/Echo", "", 403},
        {"wrong token", "POST", "/bridge/call/Echo?token=" + std::string(64, '0'), "", 403},
        {"token prefix", "POST", "/bridge/call/Echo?token=" + token_.substr(0, 10), "", 403},
        {"events without token", "GET", "/bridge/events", "", 403},
        {"foreign host", "POST", good, "evil.example:" + port, 403},
        {"rebinding name on our port", "POST", good, "attacker.example:" + port, 403},
        {"other port", "POST", good, "127.0.0.1:1", 403},
        {"no port", "POST", good, "127.0.0.1", 403},
        {"page on a foreign host", "GET", "/", "evil.example", 403},
        {"localhost", "POST", good, "localhost:" + port, 200},
        {"localhost in capitals", "POST", good, "LocalHost:" + port, 200},
        {"loopback address", "POST", good, "127.0.0.1:" + port, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        httplib::Headers headers;
        // With no Host given here the client fills in its own, which is the address it connected
        // to. Rows with an empty host thus fail for their token alone.
        if (!c.host.empty()) headers.emplace("Host", c.host);
        auto res = c.method == "GET" ? client().Get(c.target.c_str(), headers)
                                     : client().Post(c.target.c_str(), headers, R"(["x"])", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.status == 403) {
            // Status alone would not show that the operation's answer was held back, so the body
            // is searched as well.
            EXPECT_EQ(res->body.find("result"), std::string::npos);
        }
    }
}

// One answer read off a raw connection and cut where its own framing says it
// ends; whatever came after it is kept in `after`.
struct FramedAnswer {
    std::string statusLine;
    std::string headers;  // lower case, each line ending in "\r\n"
    std::string body;
    std::string after;
    // Set when the whole body promised by the length has arrived. It stays false for a stream, a
    // timeout or a body cut short.
    bool complete = false;

    // Takes the line in lower case. The line end is part of the search, so "allow: get" does not
    // match a header that goes on to list further methods.
    bool has(const std::string& line) const { return headers.find(line + "\r\n") != std::string::npos; }
};

FramedAnswer readAnswer(testing_support::RawClient& client, bool toHead) {
    FramedAnswer a;
    std::string text = client.readUntil("\r\n\r\n", kDeadlock);
    const auto end = text.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    const auto firstLine = text.find("\r\n");
    a.statusLine = text.substr(0, firstLine);
    // Reaches two characters past end, to keep the "\r\n" of the last header line; has() could not
    // find that line without it. For a status line of 15 characters the headers begin at 17.
    a.headers = text.substr(firstLine + 2, end + 2 - (firstLine + 2));
    // Header names may come in any case. The cast to unsigned char is needed because tolower is
    // undefined for negative values.
    std::transform(a.headers.begin(), a.headers.end(), a.headers.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string rest = text.substr(end + 4);
    std::size_t length = 0;
    // The name with its colon and space is 16 characters long, so the number starts at at + 16.
    if (const auto at = a.headers.find("content-length: "); at != std::string::npos)
        length = std::stoul(a.headers.substr(at + 16));
    else if (!toHead)
        return a;  // a stream: it has no end to find
    if (toHead) length = 0;  // an answer to HEAD never carries a body, whatever its length says
    // Asks for the missing bytes alone. With a length of 20 and 12 bytes already read along with
    // the header, it waits for 8 more; anything beyond the length ends up in after.
    if (rest.size() < length) rest += client.readAtLeast(length - rest.size(), kDeadlock);
    if (rest.size() < length) return a;
    a.body = rest.substr(0, length);
    a.after = rest.substr(length);
    a.complete = true;
    return a;
}

// Every bridge route takes the token whatever the method, and every answer is
// framed so that a kept-alive connection carries the next one intact.
TEST_F(BrowserModeTest, EveryBridgeRouteAndMethodNeedsTheToken) {
    releaseStartup();
    enum class Token { none, wrong, right };
    const std::vector<std::string> routes = {"/bridge/call/Echo", "/bridge/events", "/bridge/elsewhere", "/bridge",
                                             "/"};
    const std::vector<std::string> methods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    // The order of the checks is the rule being tested: the token comes before route and method.
    // DELETE on /bridge/elsewhere gives 403 without the right token and 404 with it, so the answer
    // does not tell which routes exist.
    auto expected = [](const std::string& route, const std::string& method, Token token) -> int {
        if (route == "/") return method == "GET" || method == "HEAD" ? 200 : 404;  // the page holds nothing secret
        if (token != Token::right) return 403;
        if (route == "/bridge/call/Echo") return method == "POST" ? 200 : 405;
        if (route == "/bridge/events") return method == "GET" ? 200 : 405;
        return 404;
    };
    // Sent second on a kept-alive connection, to show whether the first answer ended where it said
    // it would.
    const std::string follow = head("GET", "/assets/app.js", "");

    for (const auto& route : routes) {
        for (const auto& method : methods) {
            for (const Token token : {Token::none, Token::wrong, Token::right}) {
                const std::string query = token == Token::none    ? std::string()
                                          : token == Token::wrong ? "?token=" + std::string(64, '0')
                                                                  : "?token=" + token_;
                SCOPED_TRACE(method + " " + route + query);
                // Content-Length is 5 because ["x"] is five characters. A wrong number would leave
                // bytes on the connection that the server would read as the start of the next
                // request.
                const bool withBody = method == "POST" || method == "PUT" || method == "PATCH";
                // A connection for each of the 5 x 7 x 3 = 105 combinations, so that one bad
                // answer cannot disturb the next case.
                testing_support::RawClient client(port_);
                ASSERT_TRUE(client.connected());
                ASSERT_TRUE(client.send(head(method, route + query, "",
                                             withBody ? "Content-Type: application/json\r\nContent-Length: 5\r\n" : "") +
                                        (withBody ? R"(["x"])" : "")));
                const FramedAnswer answer = readAnswer(client, method == "HEAD");
                const int status = expected(route, method, token);
                EXPECT_TRUE(answer.statusLine.starts_with("HTTP/1.1 " + std::to_string(status) + " "))
                    << answer.statusLine;
                // A 405 has to name the method the route does take, and that one alone.
                if (status == 405) {
                    EXPECT_TRUE(answer.has(route == "/bridge/events" ? "allow: get" : "allow: post")) << answer.headers;
                }
                if (status != 200 || route != "/bridge/call/Echo") {
                    EXPECT_EQ(answer.body.find("result"), std::string::npos) << answer.body;
                }
                if (route == "/bridge/events" && method == "GET" && status == 200) {
                    EXPECT_TRUE(answer.has("content-type: text/event-stream")) << answer.headers;
                    // A stream has no length, so readAnswer leaves it incomplete and the checks
                    // below do not apply.
                    continue;  // the stream stays open
                }
                ASSERT_TRUE(answer.complete) << answer.headers;
                if (method == "HEAD") {
                    EXPECT_TRUE(answer.body.empty());
                }
                if (answer.has("connection: close")) continue;
                // Kept alive: the next answer starts right where this one ended.
                ASSERT_TRUE(client.send(follow));
                // Bytes the first answer sent beyond its stated length sit in after and are put in
                // front. A HEAD answer that wrongly carried a body would show up here, as next
                // would no longer start with a status line.
                const std::string next = answer.after + client.readUntil("console.log(1)", kDeadlock);
                EXPECT_TRUE(next.starts_with("HTTP/1.1 200 ")) << next;
                EXPECT_NE(next.find("console.log(1)"), std::string::npos) << next;
            }
        }
    }
}

TEST_F(BrowserModeTest, EventsReachTheStream) {
    releaseStartup();
    EventStreamReader stream(*this);
    // Events are emitted once the stream is known to be open, since one sent earlier could miss
    // it.
    ASSERT_TRUE(stream.connected());

    ASSERT_TRUE(call("Emit", R"(["test:value", 12.5])"));
    ASSERT_TRUE(call("Emit", R"(["test:bare", -1])"));
    ASSERT_TRUE(call("Emit", R"(["last", -1])"));

    const auto text = stream.untilLast();
    ASSERT_TRUE(text);
    // The blank line at the end closes an event in the stream format, so it is part of the
    // expected text.
    EXPECT_NE(text->find("event: test:value\ndata: [{\"value\":12.5}]\n\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("event: test:bare\ndata: []\n\n"), std::string::npos) << *text;
    EXPECT_LT(text->find("test:value"), text->find("test:bare"));
}

TEST_F(BrowserModeTest, NonFiniteEventsAreDropped) {
    // Bound while the gate is still closed, so no call can be looking into the table at the same
    // time.
    table_.bindFunction("EmitNaN", [this]() { context_.load()->emit("test:nan", json{{"v", std::nan("")}}); });
    releaseStartup();
    EventStreamReader stream(*this);
    ASSERT_TRUE(stream.connected());
    ASSERT_TRUE(call("EmitNaN", "[]"));
    // Events keep their order, so once "last" has arrived without the other before it, that one
    // was dropped and is not just late.
    ASSERT_TRUE(call("Emit", R"(["last", -1])"));
    const auto text = stream.untilLast();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("test:nan"), std::string::npos);
}

TEST_F(BrowserModeTest, QuitRunsTheShutdownHookOnceAndReturns) {
    releaseStartup();
    // The answer to Quit itself must still get out, although the call is what stops the server.
    auto res = call("Quit", "[]");
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body), json({{"result", nullptr}}));
    runner_.join();
    // TearDown joins runner_ without asking, and joining a thread that was already joined throws.
    // An empty thread takes its place.
    runner_ = std::thread([] {});
    EXPECT_TRUE(finished_.load());
    EXPECT_TRUE(status_) << status_.error().message();
    EXPECT_EQ(shutdowns_.load(), 1);
    // The server is gone.
    EXPECT_FALSE(client().Get("/"));
}

TEST_F(BrowserModeTest, RefusalsAreAnsweredBeforeAnyOfTheBody) {
    releaseStartup();
    const std::string good = "/bridge/call/Echo?token=" + token_;
    // Announces 1.5 GiB and sends none of it. A server that waited for the body before refusing
    // would leave the read below without an answer until its deadline.
    const std::string huge = "Content-Type: application/json\r\nContent-Length: 1610612736\r\n";
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    };
    // The limit is 1 MiB, 1048576 bytes, so 1048577 is the smallest length refused. Token and host
    // are checked before the length: their rows announce the huge body too but get 403, not 413.
    const std::vector<Case> cases = {
        {"wrong token", head("POST", "/bridge/call/Echo?token=" + std::string(64, '0'), "", huge), "403"},
        {"no token", head("POST", "/bridge/call/Echo", "", huge), "403"},
        {"foreign host", head("POST", good, "evil.example:" + std::to_string(port_), huge), "403"},
        {"body over the limit", head("POST", good, "", huge), "413"},
        {"just over the limit", head("POST", good, "", "Content-Length: 1048577\r\n"), "413"},
        {"unreadable length", head("POST", good, "", "Content-Length: lots\r\n"), "400"},
        {"waiting to continue", head("POST", good, "", huge + "Expect: 100-continue\r\n"), "413"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::RawClient client(port_);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.request));
        const std::string answer = client.readUntil("\r\n\r\n", kDeadlock);
        EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status)) << answer;
        // An interim "100 Continue" would invite the client to send a body that is refused anyway.
        EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    }

    // A body that grows past the limit without announcing its size is cut off
    // once it gets there, not read to its end.
    testing_support::RawClient chunked(port_);
    ASSERT_TRUE(chunked.send(head("POST", good, "", "Transfer-Encoding: chunked\r\n")));
    // The chunk size is hexadecimal: 10000 is 65536 bytes. Sixteen chunks make exactly 1 MiB, and
    // the seventeenth goes past the limit.
    const std::string chunk = std::string("10000\r\n") + std::string(0x10000, ' ') + "\r\n";
    // The server may close the connection before the last chunk, so a failed send ends the loop
    // and does not fail the test.
    for (int i = 0; i < 17 && chunked.send(chunk); ++i) {
    }
    bool closed = false;
    const std::string answer = chunked.readUntilClosed(kDeadlock, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
    EXPECT_EQ(answer.find("result"), std::string::npos) << answer;

    // Up to the limit is fine.
    const std::string text(kMaxArgumentText, 'a');
    auto res = call("Echo", "[\"" + text + "\"]");
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body), json({{"result", text}}));
}

TEST_F(BrowserModeTest, CallsAreAnsweredWhileManyLocalClientsTrickle) {
    // Both ends of the connections live in this process, so 600 clients take about 1200
    // descriptors. The limit has to be raised before they are opened.
    httpd::raiseOpenFileLimit();
    releaseStartup();
    // Each holds a connection with a header that never ends; together they
    // are far more than any pool of threads the launcher could keep.
    std::vector<testing_support::RawClient> slow;
    for (int i = 0; i < 600; ++i) {
        slow.emplace_back(port_);
        ASSERT_TRUE(slow.back().connected()) << i;
        // Sends the request line and no blank line, so the server keeps waiting for the rest of
        // the header.
        slow.back().send("POST /bridge/call/Echo?token=" + token_ + " HTTP/1.1\r\n");
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            // The result of send is ignored, because the server may cut a connection whose header
            // takes too long.
            for (auto& c : slow) c.send("X");
            std::this_thread::sleep_for(300ms);
        }
    });
    // Streams the page opens meanwhile stay open too.
    std::vector<std::unique_ptr<testing_support::RawClient>> streams;
    for (int i = 0; i < 4; ++i) {
        streams.push_back(std::make_unique<testing_support::RawClient>(port_));
        streams.back()->send(head("GET", "/bridge/events?token=" + token_, ""));
        EXPECT_NE(streams.back()->readUntil(": connected", kDeadlock).find(": connected"), std::string::npos);
    }
    for (int i = 0; i < 20; ++i) {
        auto res = call("Echo", "[\"call " + std::to_string(i) + "\"]");
        ASSERT_TRUE(res) << i;
        EXPECT_EQ(json::parse(res->body), json({{"result", "call " + std::to_string(i)}}));
    }
    // The flag must be set before the join, or the loop would not end.
    done = true;
    trickle.join();
}

// With a header deadline short enough to wait out.
class BrowserModeShortDeadlineTest : public BrowserModeTest {
protected:
    // Set in the constructor because the base SetUp, which runs after it, passes the value to the
    // shell.
    BrowserModeShortDeadlineTest() { headerDeadline_ = 1s; }
};

TEST_F(BrowserModeShortDeadlineTest, AHeaderThatNeverEndsIsCutOff) {
    releaseStartup();
    testing_support::RawClient slow(port_);
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\n"));
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    std::string answer;
    // A line goes out at least about every 500 ms, well within the 1 s deadline. A limit on
    // silence between bytes would not be reached, so the connection closes only if the deadline
    // covers the header as a whole.
    while (!closed && std::chrono::steady_clock::now() - started < kDeadlock) {
        slow.send("X-Slow: 1\r\n");
        answer += slow.readUntilClosed(500ms, &closed);
    }
    EXPECT_TRUE(closed) << "the trickling header was still accepted after " << kDeadlock.count() << " s";
    EXPECT_EQ(answer.find("<p>page</p>"), std::string::npos) << answer;
}

TEST_F(BrowserModeTest, AStreamClientThatStopsReadingIsCutWhileThePagesStreamKeepsItsEvents) {
    releaseStartup();
    const std::string events = head("GET", "/bridge/events?token=" + token_, "");
    testing_support::RawClient stalled(port_, 4096);
    ASSERT_TRUE(stalled.send(events));
    // Reads up to the greeting, which proves the stream is open, and then nothing more until the
    // end of the test.
    ASSERT_NE(stalled.readUntil(": connected", kDeadlock).find(": connected"), std::string::npos);
    testing_support::RawClient page(port_);
    ASSERT_TRUE(page.send(events));
    ASSERT_NE(page.readUntil(": connected", kDeadlock).find(": connected"), std::string::npos);

    // 16 MiB in all, far past what the kernel's buffers and the stream's own
    // bound hold, in batches the page reads as they come.
    constexpr int kBatches = 32, kPerBatch = 64, kSize = 8192;
    // A batch is 64 x 8192 bytes, 512 KiB. The page reads up to the batch's mark before the next
    // one is sent, so its own backlog stays small while that of the stalled stream grows.
    for (int b = 0; b < kBatches; ++b) {
        ASSERT_TRUE(call("EmitMany", "[\"test:big\", " + std::to_string(kPerBatch) + ", " + std::to_string(kSize) + "]"));
        const std::string mark = "mark" + std::to_string(b);
        ASSERT_TRUE(call("Emit", "[\"" + mark + "\", -1]"));
        // The line end belongs to the search: without it "mark1" would also match "mark10".
        const std::string got = page.readUntil("event: " + mark + "\n", kDeadlock);
        ASSERT_NE(got.find("event: " + mark + "\n"), std::string::npos) << "batch " << b;
        std::size_t count = 0;
        for (auto at = got.find("event: test:big"); at != std::string::npos; at = got.find("event: test:big", at + 1))
            ++count;
        // An exact count shows that events were neither lost nor repeated on the healthy stream
        // while the other one was stuck.
        EXPECT_EQ(count, std::size_t{kPerBatch}) << "batch " << b;
    }
    ASSERT_TRUE(call("Emit", R"(["last", -1])"));
    EXPECT_NE(page.readUntil("event: last", kDeadlock).find("event: last"), std::string::npos);

    bool closed = false;
    // Reading resumes here and drains what was already on its way, up to the close.
    const std::string backlog = stalled.readUntilClosed(kDeadlock, &closed);
    EXPECT_TRUE(closed) << "the stream that stopped reading was not cut";
    EXPECT_EQ(backlog.find("event: last"), std::string::npos);
    // The bound is the payload of the 32 batches, 16777216 bytes. Staying below it shows that the
    // stream was cut off partway and did not get everything late.
    EXPECT_LT(backlog.size(), std::size_t{kBatches} * kPerBatch * kSize);

    // It may come back.
    testing_support::RawClient again(port_);
    ASSERT_TRUE(again.send(events));
    EXPECT_NE(again.readUntil(": connected", kDeadlock).find(": connected"), std::string::npos);
}

}  // namespace
