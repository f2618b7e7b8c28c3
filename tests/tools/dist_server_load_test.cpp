// The reference server under hostile load: thousands of clients trickling
// headers, the connection caps, and the bounds on a request's header.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "httpd/open_files.hpp"
#include "server_fixture.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tools_test;
using testing_support::RawClient;
// Also bounds the trickling loop below, so a server that never closes the connection fails that
// test instead of hanging it.
constexpr auto kPatience = 60s;

// Takes what follows the last colon, so an earlier colon, such as one in a scheme, does no harm.
int portOf(const RunningServer& server) { return std::stoi(server.address().substr(server.address().rfind(':') + 1)); }

// A complete request, blank line included. These tests publish no build, so a 404 means the
// request was read and handled, not refused.
std::string latestRequest() { return "GET /dist/api/v1/builds/latest?platform=macos HTTP/1.1\r\nHost: x\r\n\r\n"; }

TEST(DistServerLoad, AnswersWhileThousandsOfClientsTrickleHeaders) {
    // Server and clients share this process, so each connection takes two descriptors: 3000
    // clients need about 6000.
    ASSERT_GE(httpd::raiseOpenFileLimit(), std::size_t{8192}) << "the test needs more descriptors than the system allows";
    TempDir dir;
    auto options = serverOptions(dir);
    options.maxConnectionsPerAddress = 0;  // every client here comes from 127.0.0.1
    // Two threads face 3000 open connections, so a server that tied up a thread for each
    // unfinished header could not answer the requests below.
    options.threads = 2;
    RunningServer server(options);
    const int port = portOf(server);

    std::vector<RawClient> slow;
    slow.reserve(3000);
    for (int i = 0; i < 3000; ++i) {
        slow.emplace_back(port);
        ASSERT_TRUE(slow.back().connected()) << i;
        // Only the request line goes out. Without the blank line that ends a header, the server
        // has to keep waiting.
        slow.back().send("GET /dist/api/v1/builds/latest?platform=macos HTTP/1.1\r\n");
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            // No line end is sent, so these bytes pile up as one unfinished header line, a byte a
            // second on each connection.
            for (auto& c : slow) c.send("X");
            std::this_thread::sleep_for(1s);
        }
    });
    for (int i = 0; i < 20; ++i) {
        RawClient client(port);
        ASSERT_TRUE(client.connected()) << i;
        ASSERT_TRUE(client.send(latestRequest()));
        const std::string answer = client.readUntil("no build is published for macos", kPatience);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << i << ": " << answer;
    }
    // The trickling thread leaves its loop only on this flag, so it is set before the join, which
    // may then take the rest of a one-second sleep.
    done = true;
    trickle.join();
}

TEST(DistServerLoad, AHeaderThatTricklesOrGrowsTooLargeIsRefused) {
    TempDir dir;
    auto options = serverOptions(dir);
    options.headerTimeout = 1s;  // waited out below
    RunningServer server(options);
    const int port = portOf(server);

    RawClient large(port);
    // The header is complete but for its size: one field of 17 * 1024 = 17408 bytes. The refusal
    // is thus about length, not time.
    ASSERT_TRUE(large.send("GET /dist/api/v1/builds/latest?platform=macos HTTP/1.1\r\nHost: x\r\nX-Big: " +
                           std::string(17 * 1024, 'b') + "\r\n\r\n"));
    const std::string answer = large.readUntilClosed(kPatience);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431")) << answer.substr(0, 200);

    RawClient trickling(port);
    ASSERT_TRUE(trickling.send("GET /dist/api/v1/builds/latest?platform=macos HTTP/1.1\r\n"));
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    std::string received;
    // A whole header line goes out on each pass, so the connection is never idle for long. A
    // time-out that began again with each line would not end this loop; one over the whole header
    // does.
    while (!closed && std::chrono::steady_clock::now() - started < kPatience) {
        trickling.send("X-Slow: 1\r\n");
        received += trickling.readUntilClosed(500ms, &closed);
    }
    EXPECT_TRUE(closed) << "a header still arriving after " << kPatience.count() << " s was not cut off";
    // The blank line was never sent, so a 404 here would mean that an unfinished header was
    // handled as a request.
    EXPECT_EQ(received.find("HTTP/1.1 404"), std::string::npos) << received;
}

TEST(DistServerLoad, ConnectionsOverTheCapsAreTurnedAway) {
    TempDir dir;
    auto options = serverOptions(dir);
    options.maxConnections = 20;
    // Zero lifts the cap per address, leaving the total of 20 as the one that the next client
    // meets.
    options.maxConnectionsPerAddress = 0;
    {
        // The block ends this server before the second one below opens the same data directory,
        // which takes one server at a time.
        RunningServer server(options);
        const int port = portOf(server);
        std::vector<RawClient> idle;
        for (int i = 0; i < 20; ++i) idle.emplace_back(port);
        // Let the server take them in before the next one comes.
        std::this_thread::sleep_for(300ms);
        RawClient over(port);
        ASSERT_TRUE(over.send(latestRequest()));
        const std::string answer = over.readUntilClosed(kPatience);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
        EXPECT_NE(answer.find("the server is busy"), std::string::npos) << answer;
        idle.clear();
    }

    options.maxConnections = 10000;
    // The total is now far out of reach, so a sixth connection from the same address can only meet
    // this cap.
    options.maxConnectionsPerAddress = 5;
    RunningServer server(options);
    const int port = portOf(server);
    std::vector<RawClient> held;
    for (int i = 0; i < 5; ++i) held.emplace_back(port);
    std::this_thread::sleep_for(300ms);
    RawClient sixth(port);
    // The result goes unchecked, since the server may already have closed the connection.
    sixth.send(latestRequest());
    bool closed = false;
    const std::string answer = sixth.readUntilClosed(kPatience, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.find("HTTP/1.1 404"), std::string::npos) << answer;
    // The held ones are still served.
    ASSERT_TRUE(held.front().send(latestRequest()));
    EXPECT_TRUE(held.front().readUntil("macos", kPatience).starts_with("HTTP/1.1 404"));
}

}  // namespace
