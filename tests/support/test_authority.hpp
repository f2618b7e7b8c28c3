// A throwaway certificate authority and loopback server certificates it
// signed, made with the openssl command at test time: nothing is committed,
// and nothing but the processes a test hands it to trusts it.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

struct ServerCertificate {
    std::filesystem::path certificate;  // PEM
    std::filesystem::path key;          // PEM, unencrypted
};

class TestAuthority {
public:
    // The authority and a server certificate for 127.0.0.1 and localhost,
    // made in `dir` (created); throws when openssl fails.
    explicit TestAuthority(const std::filesystem::path& dir);

    // The authority's own certificate: what a client trusts.
    const std::filesystem::path& caFile() const { return caFile_; }
    // For 127.0.0.1 and localhost.
    const ServerCertificate& server() const { return server_; }

    // Another server certificate, named `name` in the directory, for the
    // given subject alternative names ("DNS:example.invalid, IP:10.0.0.1").
    ServerCertificate issue(const std::string& name, const std::string& subjectAltNames) const;

private:
    std::filesystem::path dir_;
    std::filesystem::path caFile_;
    std::filesystem::path caKey_;
    ServerCertificate server_;
};

// This process's own requests trust `authority` until the end of the scope
// (net::setTestAuthorities), and no test authority after it.
class TrustedAuthority {
public:
    explicit TrustedAuthority(const TestAuthority& authority);
    ~TrustedAuthority();
    TrustedAuthority(const TrustedAuthority&) = delete;
    TrustedAuthority& operator=(const TrustedAuthority&) = delete;
};

}  // namespace testing_support
