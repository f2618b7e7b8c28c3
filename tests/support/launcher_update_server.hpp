// A launcher update server on 127.0.0.1 for tests and benchmarks: the version
// document, the new executable and its signed update statement, each answer
// adjustable, and an Ed25519 key pair made with OpenSSL to sign with.
//
//   LauncherUpdateServer server;
//   auto key = Ed25519Key::generate();
//   server.publishSigned(key, newBytes, 28);
//   ... base address server.url(), public key key.publicKeyBase64() ...
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace testing_support {

class Ed25519Key {
public:
    static Ed25519Key generate();
    // Base64 of the raw 32-byte public key (the form the launcher is built with).
    std::string publicKeyBase64() const;
    // Base64 of the 64-byte signature of `data`.
    std::string sign(const std::string& data) const;
    // The private key in PEM form, as the release script keeps it.
    std::string privateKeyPem() const;

private:
    std::shared_ptr<void> key_;  // EVP_PKEY
};

class LauncherUpdateServer {
public:
    // How the executable is answered.
    struct ExecutableAnswer {
        int status = 200;
        bool declareLength = true;             // false: chunked, no Content-Length
        std::optional<std::size_t> stallAfter; // send this many bytes, then hold until releaseStalls()
        std::string redirectTo;                // non-empty: 302 to this base address, same path

        static ExecutableAnswer withStatus(int s) { ExecutableAnswer a; a.status = s; return a; }
        static ExecutableAnswer chunked() { ExecutableAnswer a; a.declareLength = false; return a; }
        static ExecutableAnswer stallAt(std::size_t n) { ExecutableAnswer a; a.stallAfter = n; return a; }
        static ExecutableAnswer redirect(std::string base) { ExecutableAnswer a; a.redirectTo = std::move(base); return a; }
    };

    LauncherUpdateServer();
    ~LauncherUpdateServer();
    LauncherUpdateServer(const LauncherUpdateServer&) = delete;
    LauncherUpdateServer& operator=(const LauncherUpdateServer&) = delete;

    // "http://127.0.0.1:PORT", no trailing slash.
    std::string url() const;

    // /launcher-version.json answers this (default: 404).
    void setVersionDocument(int status, std::string body);
    // Serves `executable`, `statement` as the update statement and
    // `signature` as the statement's signature (each 200).
    void publish(std::string executable, std::string statement, std::string signature);
    // Serves `executable` with a statement for it as launcher `version`, signed by `key`.
    void publishSigned(const Ed25519Key& key, std::string executable, std::int64_t version);
    // One answer on its own (for missing, broken or replayed statements).
    void setStatement(int status, std::string body);
    void setSignature(int status, std::string body);
    void setExecutableAnswer(ExecutableAnswer answer);
    // Any other file at `path` ("/NAME"), answered as `answer` says.
    void serveFile(const std::string& path, std::string bytes, ExecutableAnswer answer);
    void serveFile(const std::string& path, std::string bytes);
    // A whole bundle's update: `archive` as NAME, and the bundle statement for
    // it as launcher `version`, signed by `key`.
    void publishSignedBundle(const Ed25519Key& key, const std::string& archiveName, std::string archive,
                             std::int64_t version);

    void releaseStalls();
    // Paths requested so far, in order.
    std::vector<std::string> requestedPaths() const;

private:
    bool holdWhileStalled();
    void serveBytes(const httplib::Request& req, httplib::Response& res, std::shared_ptr<const std::string> bytes,
                    const ExecutableAnswer& answer);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> paths_;
    std::pair<int, std::string> version_{404, "not found"};
    std::pair<int, std::string> statement_{404, "not found"};
    std::pair<int, std::string> signature_{404, "not found"};
    std::shared_ptr<const std::string> executable_;
    ExecutableAnswer answer_;
    std::map<std::string, std::pair<std::shared_ptr<const std::string>, ExecutableAnswer>> files_;
    bool released_ = false;
    bool stopping_ = false;
};

}  // namespace testing_support
