// A throwaway certificate authority and a loopback server certificate it
// signed, made with the openssl command at test time: nothing is committed,
// and nothing outside the test trusts it.
#pragma once

#include <filesystem>

namespace tools_test {

struct TestAuthority {
    std::filesystem::path caFile;       // the authority's certificate (PEM): what a client trusts
    std::filesystem::path certificate;  // the server's, for 127.0.0.1 and localhost
    std::filesystem::path key;          // the server's private key

    // Made in `dir` (created); throws when openssl fails.
    static TestAuthority make(const std::filesystem::path& dir);
};

}  // namespace tools_test
