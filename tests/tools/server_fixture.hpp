// Helpers shared by the tool tests: temporary directories, a reference server
// running in this process, and plain HTTP exchanges through the launcher's client.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dist_server.hpp"
#include "net/http_client.hpp"
#include "support/temp_dir.hpp"

namespace tools_test {

inline constexpr const char* kAdminKey = "correct horse battery staple";

using testing_support::TempDir;

void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);
// Deterministic bytes that differ with `seed`, so a mixed-up archive shows.
std::string sampleBytes(std::size_t size, unsigned seed);
std::string sha256Hex(const std::string& bytes);
// A keys file holding kAdminKey (and any others given).
std::filesystem::path writeKeysFile(const TempDir& dir, const std::vector<std::string>& keys = {kAdminKey});

// A reference server on a free loopback port, served from a thread of this process.
class RunningServer {
public:
    explicit RunningServer(distserver::ServerOptions options);
    ~RunningServer();
    std::string address() const { return server_->address(); }
    std::string dist() const { return address() + "/dist"; }
    const distserver::BuildStore& store() const { return server_->store(); }

private:
    std::unique_ptr<distserver::DistServer> server_;
    std::thread thread_;
};

// Options for a server on DIR/data with the keys of writeKeysFile.
distserver::ServerOptions serverOptions(const TempDir& dir);
// `options` for a server that cuts no build into chunks: launchers then take
// the archive and index paths.
inline distserver::ServerOptions indexOnly(distserver::ServerOptions options) {
    options.chunkBuilds = false;
    return options;
}

net::BufferedResponse get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {});

// One part of a multipart form, written by hand so that tests can also send broken forms.
struct FormPart {
    std::string name;
    std::string content;
    std::optional<std::string> filename;
};
inline constexpr const char* kBoundary = "tarvine-test-boundary-5d2f0c";
std::string multipartBody(const std::vector<FormPart>& parts);
std::vector<FormPart> buildForm(const std::string& version, const std::string& platform, const std::string& archive);

// A request body that sends `body` (which must outlive the request) in order.
net::BodySource bodyFrom(const std::string& body);

// Posts `body` to the upload endpoint, chunked like the launcher's uploader.
core::Result<net::BufferedResponse> postUpload(const std::string& distBase, const std::string& key, const std::string& body,
                                               const std::string& contentType = std::string("multipart/form-data; boundary=") + kBoundary);

}  // namespace tools_test
