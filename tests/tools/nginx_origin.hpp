// A private nginx on loopback serving a directory as static files: the static
// origin a studio puts behind `--download-base`.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "server_fixture.hpp"

namespace tools_test {

class NginxOrigin {
public:
    struct Options {
        // Bytes per second per connection; 0: as fast as loopback goes.
        std::size_t rateLimit = 0;
        // The same for answers to requests that carry a Range header, once
        // throttleRanges() has been called.
        std::size_t rangeRateLimit = 0;
    };
    NginxOrigin(const TempDir& dir, const std::filesystem::path& root) : NginxOrigin(dir, root, Options{}) {}
    NginxOrigin(const TempDir& dir, const std::filesystem::path& root, Options options);
    ~NginxOrigin();
    NginxOrigin(const NginxOrigin&) = delete;
    NginxOrigin& operator=(const NginxOrigin&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // One answered request, from the access log.
    struct Served {
        std::string path;
        int status = 0;
        std::string range;  // the request's Range header, empty when it had none
        std::uint64_t bytes = 0;  // body bytes sent, also when the client went away
    };
    std::vector<Served> served() const;
    // Waits until no connection but the asking one is open (every request logged).
    bool waitIdle() const;
    // Forgets what was served so far.
    void clearLog() const;
    // From the next request on, range answers go at `rangeRateLimit` (or
    // again as fast as loopback goes).
    void throttleRanges(bool on = true) const;

private:
    int port_;
    std::filesystem::path log_;
    std::filesystem::path throttleFlag_;
    std::unique_ptr<ChildProcess> process_;
};

// The distribution server's archives directory under `dir`, made; an origin
// serving it serves what the server stores.
std::filesystem::path archivesDirOf(const TempDir& dir);
// The server's static tree under `dir` (DATA/static), and its directory of
// stored files by name: an origin serving the latter serves every archive,
// index, manifest and pack the server publishes.
std::filesystem::path staticTreeOf(const TempDir& dir);
std::filesystem::path filesDirOf(const TempDir& dir);
// The server's options for `dir` with its downloads handed to `origin`.
distserver::ServerOptions optionsWithOrigin(const TempDir& dir, const NginxOrigin& origin);

}  // namespace tools_test
