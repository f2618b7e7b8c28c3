// TLS peers through the HTTP client, against real TLS servers on 127.0.0.1
// whose certificates a throwaway authority signed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <thread>

#include "build_info.hpp"
#include "net/bundled_authorities.hpp"
#include "net/http_client.hpp"
#include "net/test_authorities.hpp"
#include "support/temp_dir.hpp"
#include "support/test_authority.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ServerCertificate;
using testing_support::TestAuthority;

// An HTTPS server on a free loopback port, run by a thread of its own. The constructor returns
// only once the server is running, so a test can connect at once, and the destructor ends the
// thread.
class TlsLoopback {
public:
    explicit TlsLoopback(const ServerCertificate& certificate)
        : server_(certificate.certificate.c_str(), certificate.key.c_str()) {
        // A constructor cannot use ASSERT macros, so a failed setup throws and GoogleTest reports
        // it as a test failure.
        if (!server_.is_valid()) throw std::runtime_error("the TLS server cannot use its certificate");
        server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
        // Binding happens here and not in the thread, so port_ has its final value before url()
        // can be called.
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("bind failed");
        // The thread captures this, so the object must stay where it was built. The loop below
        // waits for the running state that stop() acts on; otherwise an early destructor could
        // block in join().
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // Stopping comes first because listen_after_bind() returns only then, and a thread still
    // joinable when destroyed would end the program.
    ~TlsLoopback() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
};

class Collecting : public net::ResponseSink {
public:
    core::Status onResponse(const net::Response&) override { return {}; }
    // A body may come in several pieces, so each is appended.
    core::Status onBody(std::span<const char> bytes) override {
        body.append(bytes.data(), bytes.size());
        return {};
    }
    std::string body;
};

TEST(HttpClientTls, PeersAreVerifiedAgainstTheGivenAuthoritiesAndForTheAddressAsked) {
    if (!build_info::kTestOverrides) GTEST_SKIP() << "needs a build with TARVINE_TEST_OVERRIDES=ON";
    testing_support::TempDir dir;
    const TestAuthority authority(dir / "authority");
    const TestAuthority stranger(dir / "stranger");
    // The authorities outlive a single request. A destructor resets them even when a failed ASSERT
    // leaves the test early, so later tests do not inherit them.
    struct Untrust {
        ~Untrust() { net::setTestAuthorities(std::nullopt); }
    } untrust;

    struct Case {
        const char* what;
        ServerCertificate served;
        std::optional<std::string> trusted;  // nothing: the system's authorities
        const char* reasonPart;              // nothing: the answer arrives
    };
    // The first three rows vary who signed and who is trusted. In the last the signer is trusted,
    // so only the name can fail: the certificate is for elsewhere.invalid while the client asks
    // for 127.0.0.1.
    const Case cases[] = {
        {"signed by the trusted authority", authority.server(), authority.caFile().string(), nullptr},
        {"the system's authorities", authority.server(), std::nullopt, "SSL certificate problem"},
        {"another authority trusted", stranger.server(), authority.caFile().string(), "SSL certificate problem"},
        {"a certificate for another name", authority.issue("elsewhere", "DNS:elsewhere.invalid"),
         authority.caFile().string(), "'127.0.0.1'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The certificate is fixed at construction, so each case needs a server of its own.
        TlsLoopback server(c.served);
        net::setTestAuthorities(c.trusted);
        net::Request request;
        request.url = server.url();
        Collecting sink;
        // Starting from None makes the later check for Request prove that perform() set it.
        net::FailureKind kind = net::FailureKind::None;
        auto answer = net::perform(request, sink, {}, &kind);
        if (c.reasonPart == nullptr) {
            ASSERT_TRUE(answer) << answer.error().message();
            EXPECT_EQ(answer->status, 200);
            EXPECT_EQ(sink.body, "hello");
            continue;
        }
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error().message().find(c.reasonPart), std::string::npos) << answer.error().message();
        // A peer that cannot be verified is not worth another try.
        EXPECT_EQ(kind, net::FailureKind::Request);
        // Verification comes before any content, so the sink must not have seen a byte of "hello".
        EXPECT_TRUE(sink.body.empty());
    }
}

// A launcher bundle's own authorities stand in for libcurl's default file;
// a test build's authorities still come first.
TEST(HttpClientTls, TheBundlesAuthoritiesAreUsedUnlessATestBuildSetsItsOwn) {
    if (!build_info::kTestOverrides) GTEST_SKIP() << "needs a build with TARVINE_TEST_OVERRIDES=ON";
    testing_support::TempDir dir;
    const TestAuthority authority(dir / "authority");
    const TestAuthority stranger(dir / "stranger");
    struct Reset {
        ~Reset() {
            net::setTestAuthorities(std::nullopt);
            net::setBundledAuthorities(std::nullopt);
        }
    } reset;
    // One server serves all rows, since only the client's trust changes.
    TlsLoopback server(authority.server());

    struct Case {
        const char* what;
        std::optional<std::string> bundled;
        std::optional<std::string> test;
        bool verified;
    };
    // The last row shows that the two sets are not merged: the bundle's authority would verify the
    // server, yet the test build's stranger decides and the request fails.
    const Case cases[] = {
        {"the bundle's authorities", authority.caFile().string(), std::nullopt, true},
        {"the bundle's, which do not know the server", stranger.caFile().string(), std::nullopt, false},
        {"a test build's own over the bundle's", stranger.caFile().string(), authority.caFile().string(), true},
        {"a test build's own that do not know it", authority.caFile().string(), stranger.caFile().string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both are set in each round, nullopt included, so nothing stays from the row before.
        net::setBundledAuthorities(c.bundled);
        net::setTestAuthorities(c.test);
        net::Request request;
        request.url = server.url();
        Collecting sink;
        auto answer = net::perform(request, sink);
        EXPECT_EQ(answer.has_value(), c.verified) << (answer ? "" : answer.error().message());
    }
}

}  // namespace
