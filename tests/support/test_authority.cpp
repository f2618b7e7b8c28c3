#include "support/test_authority.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>
#include <vector>

#include "net/test_authorities.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// Runs openssl with `args`, its output in `log`; throws with that output when it fails.
void openssl(std::vector<std::string> args, const fs::path& log) {
    args.insert(args.begin(), "openssl");
    std::vector<char*> argv;
    // argv points into the strings of `args`, so `args` must not change from here until the
    // process is spawned.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the order they were added: stdout is the log by now, so stderr joins it
    // and error text reaches the exception.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot run openssl");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal counts as failure too. Index 1 is the subcommand, such as "req", because
    // "openssl" was put in front.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("openssl " + args.at(1) + " failed: " + readFile(log));
}

// With -noenc the key is written unencrypted, so neither signing nor a server needs a passphrase.
const std::vector<std::string> kNewKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-noenc"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TestAuthority::TestAuthority(const fs::path& dir) : dir_(dir), caFile_(dir / "ca.pem"), caKey_(dir / "ca.key") {
    fs::create_directories(dir);
    writeFile(dir / "ca.cnf",
              "[req]\nprompt = no\ndistinguished_name = dn\nx509_extensions = ca\n"
              "[dn]\nCN = Tarvine test authority\n"
              "[ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
              "subjectKeyIdentifier = hash\n");
    openssl(std::vector<std::string>{"req", "-x509", "-config", (dir / "ca.cnf").string(), "-days", "2", "-keyout",
                                     caKey_.string(), "-out", caFile_.string()} +
                kNewKey,
            dir / "openssl.log");
    server_ = issue("server", "IP:127.0.0.1, DNS:localhost");
}

// `name` is the stem of four files, so repeating one replaces the earlier certificate, and "ca"
// would overwrite the authority's own files.
ServerCertificate TestAuthority::issue(const std::string& name, const std::string& subjectAltNames) const {
    ServerCertificate made{dir_ / (name + ".pem"), dir_ / (name + ".key")};
    const fs::path config = dir_ / (name + ".cnf");
    // As a browser would accept it: the names in the subject alternative
    // names, for serving only, signed by a CA.
    writeFile(config, "[req]\nprompt = no\ndistinguished_name = dn\n"
                      "[dn]\nCN = " + name + "\n"
                      "[server]\nbasicConstraints = critical, CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                      "extendedKeyUsage = serverAuth\nsubjectAltName = " + subjectAltNames + "\n"
                      "authorityKeyIdentifier = keyid\n");
    const fs::path request = dir_ / (name + ".csr");
    openssl(std::vector<std::string>{"req", "-new", "-config", config.string(), "-keyout", made.key.string(), "-out",
                                     request.string()} +
                kNewKey,
            dir_ / "openssl.log");
    std::random_device random;
    // A 32-bit value shifted by 31 stays below 2^63, and the XOR keeps it there, so the serial is
    // positive and two certificates of one authority are very unlikely to share it.
    const std::uint64_t serial = (std::uint64_t{random()} << 31) ^ random();
    // The extensions are taken from the [server] section here, at signing; the request does not
    // carry them.
    openssl({"x509", "-req", "-in", request.string(), "-CA", caFile_.string(), "-CAkey", caKey_.string(), "-set_serial",
             std::to_string(serial), "-days", "2", "-extfile", config.string(), "-extensions", "server", "-out",
             made.certificate.string()},
            dir_ / "openssl.log");
    return made;
}

TrustedAuthority::TrustedAuthority(const TestAuthority& authority) { net::setTestAuthorities(authority.caFile().string()); }

TrustedAuthority::~TrustedAuthority() { net::setTestAuthorities(std::nullopt); }

}  // namespace testing_support
