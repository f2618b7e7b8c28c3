/*
 * Runs an HTTP server on a loopback port that hands out update documents, signatures and
 * executables, with answers that can be made to fail, redirect or stall. The publishing methods
 * and setters change state under mutex_, and the request handler reads it under the same lock.
 * Bodies served by serveBytes() are sent in blocks after the handler has returned, from shared
 * copies. A stalled body waits on changed_ until releaseStalls() or the destructor wakes it. The
 * signed variants build a statement, sign its canonical bytes and publish exactly those bytes.
 */
#include "support/launcher_update_server.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <stdexcept>

#include <httplib.h>

#include "selfupdate/update_statement.hpp"
#include "support/fake_dist_server.hpp"

namespace testing_support {
namespace {

std::string base64(const unsigned char* data, std::size_t size) {
    // Four characters for every three bytes begun: 32 bytes give 44 characters, 64 give 88.
    // EVP_EncodeBlock also writes a terminating zero, which lands on the string's own terminator
    // and is not part of the returned length.
    std::string out(4 * ((size + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

EVP_PKEY* pkeyOf(const std::shared_ptr<void>& key) { return static_cast<EVP_PKEY*>(key.get()); }

}  // namespace

Ed25519Key Ed25519Key::generate() {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!pkey) throw std::runtime_error("cannot make an Ed25519 key");
    Ed25519Key key;
    // The deleter travels with the pointer, so copies of an Ed25519Key share one key, freed with
    // the last of them.
    key.key_ = std::shared_ptr<void>(pkey, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
    return key;
}

std::string Ed25519Key::publicKeyBase64() const {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    // size goes in as the buffer's capacity and comes out as the number of bytes written.
    if (EVP_PKEY_get_raw_public_key(pkeyOf(key_), raw, &size) != 1) throw std::runtime_error("no raw public key");
    return base64(raw, size);
}

std::string Ed25519Key::sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    // The digest stays null because Ed25519 hashes internally, and the data has to be signed in
    // one EVP_DigestSign call rather than in updates.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkeyOf(key_)) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        throw std::runtime_error("cannot sign");
    return base64(signature, size);
}

std::string Ed25519Key::privateKeyPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    // No cipher is given, so the PEM text is unencrypted.
    if (PEM_write_bio_PrivateKey(bio.get(), pkeyOf(key_), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("cannot write the private key");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's memory, so it is copied before bio is freed on return.
    return std::string(data, static_cast<std::size_t>(size));
}

LauncherUpdateServer::LauncherUpdateServer() : server_(std::make_unique<httplib::Server>()) {
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        // Recorded before the lookup, so requestedPaths() also lists requests that end in 404.
        paths_.push_back(req.path);
        if (req.path == "/launcher-version.json") {
            res.status = version_.first;
            res.set_content(version_.second, "application/json");
        } else if (req.path == "/Tarvine-Launcher-macos-update.statement") {
            res.status = statement_.first;
            res.set_content(statement_.second, "text/plain");
        } else if (req.path == "/Tarvine-Launcher-macos-update.statement.sig") {
            res.status = signature_.first;
            res.set_content(signature_.second, "text/plain");
        } else if (auto file = files_.find(req.path); file != files_.end()) {
            serveBytes(req, res, file->second.first, file->second.second);
        } else if (req.path == "/Tarvine-Launcher-macos-update") {
            serveBytes(req, res, executable_, answer_);
        } else {
            res.status = 404;
        }
    });
    // Binding before the thread starts makes the port known, and a failure reportable, in the
    // constructor.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the test launcher update server");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is lost on a server whose loop has not started yet.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Called with mutex_ held by the request handler. A redirect takes precedence over an error
// status, and both over the body.
void LauncherUpdateServer::serveBytes(const httplib::Request& req, httplib::Response& res,
                                      std::shared_ptr<const std::string> bytes, const ExecutableAnswer& answer) {
    if (!answer.redirectTo.empty()) {
        res.set_redirect(answer.redirectTo + req.path);
        return;
    }
    if (answer.status != 200 || !bytes) {
        // A status of 200 gets here when nothing was published, and becomes 404.
        res.status = answer.status != 200 ? answer.status : 404;
        res.set_content("no executable", "text/plain");
        return;
    }
    // Captures its own answer and a share of the bytes, so publishing something new does not
    // disturb a download under way. It runs after the handler has released mutex_, which lets
    // holdWhileStalled() take it.
    auto provide = [this, bytes, answer](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= bytes->size()) {
            sink.done();
            return true;
        }
        // Blocks are at most 64 KiB and stop exactly at the stall point. With stallAfter 100000
        // they end at 65536 and 100000; the next call waits, then carries on from 100000.
        std::size_t end = std::min(bytes->size(), offset + (std::size_t(64) << 10));
        if (answer.stallAfter && offset >= *answer.stallAfter) {
            // False makes the server drop the connection, so a stalled download ends unfinished
            // when the server is destroyed.
            if (!holdWhileStalled()) return false;
        } else if (answer.stallAfter) {
            end = std::min(end, *answer.stallAfter);
        }
        return sink.write(bytes->data() + offset, end - offset);
    };
    // A declared length goes out as Content-Length. Without it the body is chunked, and the client
    // learns the size only at the end, when provide calls done().
    if (answer.declareLength) {
        res.set_content_provider(bytes->size(), "application/octet-stream",
                                 [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     return provide(offset, sink);
                                 });
    } else {
        res.set_chunked_content_provider("application/octet-stream", provide);
    }
}

void LauncherUpdateServer::serveFile(const std::string& path, std::string bytes, ExecutableAnswer answer) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier file at the same path, together with its answer.
    files_[path] = {std::make_shared<const std::string>(std::move(bytes)), answer};
}

void LauncherUpdateServer::serveFile(const std::string& path, std::string bytes) {
    serveFile(path, std::move(bytes), ExecutableAnswer{});
}

void LauncherUpdateServer::publishSignedBundle(const Ed25519Key& key, const std::string& archiveName,
                                               std::string archive, std::int64_t version) {
    selfupdate::BundleStatement s;
    s.platform = "macos";
    s.version = version;
    s.archive = archiveName;
    // The hash and size have to be taken before the archive is moved into serveFile() below.
    s.sha256 = sha256Hex(archive);
    s.size = static_cast<std::int64_t>(archive.size());
    auto bytes = selfupdate::canonicalBytes(s);
    if (!bytes) throw std::runtime_error(bytes.error().message());
    const std::string signature = key.sign(*bytes);
    serveFile(std::string("/") + selfupdate::kBundleStatementName, *bytes);
    serveFile(std::string("/") + selfupdate::kBundleStatementSignatureName, signature);
    serveFile("/" + archiveName, std::move(archive));
}

LauncherUpdateServer::~LauncherUpdateServer() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a waiter cannot miss it between testing its condition and
        // going to sleep.
        stopping_ = true;
    }
    // Held downloads have to be woken before the join, since the listening thread cannot finish
    // while a request is still waiting.
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string LauncherUpdateServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LauncherUpdateServer::setVersionDocument(int status, std::string body) {
    std::lock_guard lock(mutex_);
    version_ = {status, std::move(body)};
}

void LauncherUpdateServer::publish(std::string executable, std::string statement, std::string signature) {
    // One lock covers all three parts, so no request sees a new executable beside an old statement
    // or signature.
    std::lock_guard lock(mutex_);
    executable_ = std::make_shared<const std::string>(std::move(executable));
    statement_ = {200, std::move(statement)};
    signature_ = {200, std::move(signature)};
}

void LauncherUpdateServer::publishSigned(const Ed25519Key& key, std::string executable, std::int64_t version) {
    selfupdate::UpdateStatement s;
    s.platform = "macos";
    s.version = version;
    s.sha256 = sha256Hex(executable);
    s.size = static_cast<std::int64_t>(executable.size());
    auto bytes = selfupdate::canonicalBytes(s);
    if (!bytes) throw std::runtime_error(bytes.error().message());
    // Signs the serialized statement, which ties the executable to the signature through its hash
    // and size.
    std::string signature = key.sign(*bytes);
    publish(std::move(executable), std::move(*bytes), std::move(signature));
}

void LauncherUpdateServer::setStatement(int status, std::string body) {
    std::lock_guard lock(mutex_);
    statement_ = {status, std::move(body)};
}

void LauncherUpdateServer::setSignature(int status, std::string body) {
    std::lock_guard lock(mutex_);
    signature_ = {status, std::move(body)};
}

// Affects the default executable for later requests; files added with serveFile() carry their own
// answer.
void LauncherUpdateServer::setExecutableAnswer(ExecutableAnswer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

void LauncherUpdateServer::releaseStalls() {
    {
        std::lock_guard lock(mutex_);
        // Nothing here sets this back, so later downloads run past their stall point without
        // waiting.
        released_ = true;
    }
    changed_.notify_all();
}

bool LauncherUpdateServer::holdWhileStalled() {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a release that came earlier still counts.
    // Waiting gives up the mutex, which lets other requests be answered meanwhile.
    changed_.wait(lock, [this] { return released_ || stopping_; });
    return !stopping_;
}

std::vector<std::string> LauncherUpdateServer::requestedPaths() const {
    std::lock_guard lock(mutex_);
    return paths_;
}

}  // namespace testing_support
