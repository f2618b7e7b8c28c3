/*
 * Gives the tests a distribution server running on a thread of their own process, and the means to
 * feed it. The options point the server at a temporary directory and a keys file written there,
 * and RunningServer creates it and runs it until destruction. Uploads go from form parts to one
 * multipart string, then through a streaming body source into an HTTP POST. A server that cannot
 * be created throws, while postUpload hands its result back for the test to judge.
 */
#include "server_fixture.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "admin_keys.hpp"

namespace tools_test {
namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened yields an empty string, not an exception.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The standard fixes the mt19937 sequence, so a test can call this again with the same size and
// seed to get the expected bytes. Each byte is the low eight bits of one draw.
std::string sampleBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // High nibble first: 0xAF becomes "af", so 32 digest bytes give 64 lowercase characters.
    for (unsigned char b : digest) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

fs::path writeKeysFile(const TempDir& dir, const std::vector<std::string>& keys) {
    std::string text = "# admin keys\n";
    for (const auto& key : keys) text += distserver::AdminKeys::hashLine(key) + "\n";
    const fs::path file = dir / "admin-keys";
    writeFile(file, text);
    return file;
}

distserver::ServerOptions serverOptions(const TempDir& dir) {
    distserver::ServerOptions options;
    options.dataDir = dir / "data";
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so servers of parallel tests do not collide.
    options.port = 0;
    options.adminKeysFile = writeKeysFile(dir);
    options.accessLog = false;
    options.threads = 16;
    return options;
}

RunningServer::RunningServer(distserver::ServerOptions options) {
    auto server = distserver::DistServer::create(options);
    if (!server) throw std::runtime_error("server did not start: " + server.error().message());
    server_ = std::move(*server);
    // Started last: the thread reaches server_ through this, so the member must be set first, and
    // a failed create leaves no thread behind.
    thread_ = std::thread([this] { server_->run(); });
}

RunningServer::~RunningServer() {
    // stop() only takes effect once the server listens; it may still be starting.
    server_->stop();
    thread_.join();
}

net::BufferedResponse get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers) {
    net::Request request;
    request.url = url;
    request.headers = std::move(headers);
    auto response = net::fetch(request, {}, 64u << 20);
    if (!response) throw std::runtime_error("GET " + url + ": " + response.error().message());
    return std::move(*response);
}

std::string multipartBody(const std::vector<FormPart>& parts) {
    std::string body;
    for (const auto& part : parts) {
        body += std::string("--") + kBoundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.filename) body += "; filename=\"" + *part.filename + "\"\r\nContent-Type: application/octet-stream";
        // The line break after the content belongs to the next delimiter, so it does not become
        // part of the content.
        body += "\r\n\r\n" + part.content + "\r\n";
    }
    body += std::string("--") + kBoundary + "--\r\n";
    return body;
}

std::vector<FormPart> buildForm(const std::string& version, const std::string& platform, const std::string& archive) {
    return {{"version", version, std::nullopt}, {"platform", platform, std::nullopt}, {"file", archive, "build.zip"}};
}

// Copies of the callable share one offset through the pointer. With a 10-byte body and a 4-byte
// buffer the calls return 4, 4, 2 and then 0. Nothing rewinds the offset, so each request needs a
// new source.
net::BodySource bodyFrom(const std::string& body) {
    auto offset = std::make_shared<std::size_t>(0);
    return [&body, offset](std::span<char> buffer) -> core::Result<std::size_t> {
        const std::size_t n = std::min(buffer.size(), body.size() - *offset);
        std::copy_n(body.data() + *offset, n, buffer.data());
        *offset += n;
        return n;
    };
}

core::Result<net::BufferedResponse> postUpload(const std::string& distBase, const std::string& key, const std::string& body,
                                               const std::string& contentType) {
    net::Request request;
    request.method = "POST";
    request.url = distBase + "/api/v1/builds/upload";
    request.headers = {{"Content-Type", contentType}, {"X-Admin-Key", key}};
    request.body = bodyFrom(body);
    return net::fetch(request);
}

}  // namespace tools_test
