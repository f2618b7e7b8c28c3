/*
 * Builds a two-certificate chain by running the openssl command: first a self-signed authority,
 * then a server key and signing request, and last the server certificate signed with the
 * authority's key. The signing step reads files that the earlier ones left in the directory, so
 * the order matters. A failed command throws and ends the sequence.
 */
#include "test_authority.hpp"

#include <random>
#include <stdexcept>

#include "child_process.hpp"
#include "server_fixture.hpp"

namespace tools_test {

namespace fs = std::filesystem;

namespace {

void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    const RunResult run = runProgram(args);
    // With the program name now in front, args.at(1) is the subcommand, such as req.
    if (run.status != 0) throw std::runtime_error("openssl " + args.at(1) + " failed: " + run.err);
}

}  // namespace

TestAuthority TestAuthority::make(const fs::path& dir) {
    fs::create_directories(dir);
    TestAuthority made{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    // A leaf certificate as a browser would accept it: an address in the
    // subject alternative names, for serving only, signed by a real CA.
    writeFile(dir / "ca.cnf",
              "[req]\nprompt = no\ndistinguished_name = dn\nx509_extensions = ca\n"
              "[dn]\nCN = Tarvine test authority\n"
              "[ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
              "subjectKeyIdentifier = hash\n");
    writeFile(dir / "server.cnf",
              "[req]\nprompt = no\ndistinguished_name = dn\n"
              "[dn]\nCN = 127.0.0.1\n"
              "[server]\nbasicConstraints = critical, CA:FALSE\nkeyUsage = critical, digitalSignature\n"
              "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1, DNS:localhost\n"
              "authorityKeyIdentifier = keyid\n");
    // -noenc leaves the private keys without a passphrase, so no command stops to ask for one.
    const std::vector<std::string> newKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-noenc"};
    std::vector<std::string> ca{"req", "-x509", "-config", (dir / "ca.cnf").string(), "-days", "2",
                                "-keyout", (dir / "ca.key").string(), "-out", made.caFile.string()};
    ca.insert(ca.end(), newKey.begin(), newKey.end());
    openssl(ca);
    // The request carries no extensions; they come from the [server] section when the x509 command
    // below signs it.
    std::vector<std::string> request{"req", "-new", "-config", (dir / "server.cnf").string(),
                                     "-keyout", made.key.string(), "-out", (dir / "server.csr").string()};
    request.insert(request.end(), newKey.begin(), newKey.end());
    openssl(request);
    // Two 32-bit draws fill 64 bits, and the later shift keeps the serial below 2^63. Each run's
    // authority has the same name, so a random serial keeps issuer and serial together from
    // repeating between runs.
    const std::uint64_t serial = std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32);
    openssl({"x509", "-req", "-in", (dir / "server.csr").string(), "-CA", made.caFile.string(), "-CAkey",
             (dir / "ca.key").string(), "-set_serial", std::to_string(serial >> 1), "-days", "2", "-extfile",
             (dir / "server.cnf").string(), "-extensions", "server", "-out", made.certificate.string()});
    return made;
}

}  // namespace tools_test
