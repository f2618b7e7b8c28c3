// A private nginx on loopback configured from one of the site files in
// scripts/nginx/, the deployments docs/deployment.md describes: with
// tarvine-dist.conf TLS ends here, the API goes to the reference server, and
// archives, indexes, manifests, packs and launcher files are static files;
// with tarvine-static.conf the static tree is all there is.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "server_fixture.hpp"
#include "support/test_authority.hpp"

namespace tools_test {

class TlsFront {
public:
    struct Options {
        int port = 0;                 // the TLS listener on 127.0.0.1; 0: a free one
        std::string distServer;       // HOST:PORT of the reference server; empty for a static-only site
        std::filesystem::path staticTree;  // the server's DATA/static
        std::filesystem::path launcherDir;
        testing_support::ServerCertificate certificate;
        std::string site = "tarvine-dist.conf";  // in scripts/nginx/
    };
    // Starts nginx and waits until it answers over TLS, which needs this
    // process's client to trust the certificate's authority (net::setTestAuthorities).
    TlsFront(const TempDir& dir, Options options);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

    // One answered request, from the access log.
    struct Served {
        std::string method;
        std::string path;
        int status = 0;
        std::uint64_t bytes = 0;          // body bytes sent
        std::uint64_t requestBytes = 0;   // the request as received, head and body
        bool proxied = false;             // answered by the reference server, not from a file
    };
    std::vector<Served> served() const;
    void clearLog() const;

private:
    int port_;
    std::filesystem::path log_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace tools_test
