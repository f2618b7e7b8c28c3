#include "dist_server.hpp"

#include <dirent.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "byte_range.hpp"
#include "release/upload_check.hpp"

namespace distserver {
namespace {

constexpr std::size_t kSendChunkBytes = 256 << 10;
constexpr std::size_t kFieldMaxBytes = 4096;
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kUploadPath = "/dist/api/v1/builds/upload";
constexpr const char* kUploadsPath = "/dist/api/v1/builds/uploads";
constexpr const char* kPlatformProblem = "platform must be one of windows, macos, linux, webgl";

void answer(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, kTextType);
}

// The socket of the connection a request came on, found by its addresses:
// the library gives handlers no way to it. -1 when it cannot be found.
int connectionSocket(const std::string& remoteAddr, int remotePort, int localPort) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return -1;
    int found = -1;
    while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2) continue;
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
        char host[NI_MAXHOST], localService[NI_MAXSERV], peerService[NI_MAXSERV];
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&local), localLength, nullptr, 0, localService, sizeof localService,
                          NI_NUMERICSERV) != 0 ||
            ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), peerLength, host, sizeof host, peerService,
                          sizeof peerService, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            continue;
        }
        // The four addresses name one live connection, so a reused descriptor cannot match.
        if (std::atoi(localService) == localPort && std::atoi(peerService) == remotePort && remoteAddr == host) {
            found = fd;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// After an answer sent before the request body was read, reads and discards
// what the client still sends until it stops (a client sees the answer and
// stops sending) or a bound is reached. Closing with unread data would reset
// the connection, and the client could lose the answer it has not read yet.
void lingerAfterAnswer(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<char> scratch(64 << 10);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd waiting{fd, POLLIN, 0};
        // A client that has read the answer stops within a round trip; two
        // quiet seconds mean it has.
        if (::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 2000))) <= 0) break;
        if (::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) <= 0) break;
    }
}

// Answers, then drops the connection. Used whenever part of the request body
// may be unread: what follows must never be taken for a next request.
void refuse(const httplib::Request& req, httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_header("Connection", "close");
    auto body = std::make_shared<std::string>(text);
    res.set_content_provider(body->size(), kTextType,
                             [body, remoteAddr = req.remote_addr, remotePort = req.remote_port, localPort = req.local_port](
                                 std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (sink.write(body->data() + offset, length)) {
                                     if (const int fd = connectionSocket(remoteAddr, remotePort, localPort); fd >= 0) {
                                         lingerAfterAnswer(fd);
                                     }
                                 }
                                 // A body provider that reports failure is the library's only
                                 // signal to close the connection after the answer.
                                 return false;
                             });
}

bool hasBody(const httplib::Request& req) {
    return req.get_header_value<std::uint64_t>("Content-Length") > 0 || req.has_header("Transfer-Encoding");
}

std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) out.push_back(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f ? c : '?');
    return out;
}

// Streams [start, start + length) of an open file as the response body.
void sendFileRange(httplib::Response& res, std::shared_ptr<FileHandle> file, std::uint64_t start, std::uint64_t length,
                   const char* contentType) {
    if (length == 0) {
        res.set_content("", contentType);
        return;
    }
    auto buffer = std::make_shared<std::vector<char>>(kSendChunkBytes);
    res.set_content_provider(
        static_cast<std::size_t>(length), contentType,
        [file = std::move(file), buffer, start](std::size_t offset, std::size_t remaining, httplib::DataSink& sink) {
            const std::size_t want = std::min(remaining, buffer->size());
            const ssize_t n = ::pread(file->get(), buffer->data(), want, static_cast<off_t>(start + offset));
            if (n <= 0) return false;  // the file shrank or failed: cut the answer short
            return sink.write(buffer->data(), static_cast<std::size_t>(n));
        });
}

// The multipart form of an upload, taken in as it arrives: small fields in
// memory, the file straight to a staged file in the data directory.
class UploadForm {
public:
    UploadForm(BuildStore& store, std::uint64_t limit) : store_(store), limit_(limit) {}

    bool onPart(const httplib::MultipartFormData& part) {
        if (Field* named = textField(part.name)) {
            Field& field = *named;
            if (field.present) return fail(400, "duplicate form field \"" + part.name + "\"");
            field.present = true;
            current_ = &field;
            inFile_ = false;
            return true;
        }
        current_ = nullptr;
        inFile_ = false;
        if (part.name != "file") return true;  // unknown fields are skipped
        if (file) return fail(400, "duplicate form field \"file\"");
        // Fields sent before the file are checked now, so a mistake costs no transfer.
        if (version.present) {
            if (auto problem = versionProblem(version.text)) return fail(400, *problem);
        }
        if (platform.present && !isKnownPlatform(platform.text)) return fail(400, kPlatformProblem);
        auto staged = store_.stage();
        if (!staged) return fail(500, "cannot store the upload: " + staged.error().message());
        file = std::move(*staged);
        inFile_ = true;
        return true;
    }

    bool onData(const char* data, std::size_t size) {
        received_ += size;
        if (received_ > limit_) return fail(413, "upload exceeds the limit of " + std::to_string(limit_) + " bytes");
        if (inFile_) {
            if (auto st = file->write({data, size}); !st) return fail(500, "cannot store the upload: " + st.error().message());
        } else if (current_) {
            if (current_->text.size() + size > kFieldMaxBytes) return fail(400, "a form field is too long");
            current_->text.append(data, size);
        }
        return true;
    }

    struct Field {
        bool present = false;
        std::string text;
    };
    Field version;
    Field platform;
    Field statement;  // base64 release statement and signature, sent together or not at all
    Field signature;
    std::unique_ptr<StagedUpload> file;
    std::optional<std::pair<int, std::string>> failure;

private:
    Field* textField(const std::string& name) {
        if (name == "version") return &version;
        if (name == "platform") return &platform;
        if (name == "statement") return &statement;
        if (name == "signature") return &signature;
        return nullptr;
    }
    bool fail(int status, std::string reason) {
        failure.emplace(status, std::move(reason));
        return false;
    }

    BuildStore& store_;
    std::uint64_t limit_;
    std::uint64_t received_ = 0;
    Field* current_ = nullptr;
    bool inFile_ = false;
};

void send(httplib::Response& res, const PlainAnswer& a) {
    res.status = a.status;
    for (const auto& [name, value] : a.headers) res.set_header(name, value);
    if (!a.body.empty()) res.set_content(a.body, kTextType);
}

HeaderLookup headersOf(const httplib::Request& req) {
    return [&req](std::string_view name) -> std::optional<std::string> {
        const std::string key(name);
        if (!req.has_header(key)) return std::nullopt;
        return req.get_header_value(key);
    };
}

bool isUploadResource(const httplib::Request& req) {
    return req.method == "PATCH" && req.path.starts_with(std::string(kUploadsPath) + "/");
}

std::string regexEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(".^$|()[]{}*+?\\-").find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

DistServer::~DistServer() = default;

core::Result<std::unique_ptr<DistServer>> DistServer::create(const ServerOptions& options) {
    // A peer that goes away while we write must cost one connection, not the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<DistServer> server(new DistServer());
    server->options_ = options;
    if (options.adminKeysFile) {
        auto keys = AdminKeys::load(*options.adminKeysFile);
        if (!keys) return std::unexpected(keys.error());
        server->keys_ = std::move(*keys);
    }
    auto store = BuildStore::open(options.dataDir);
    if (!store) return std::unexpected(store.error());
    server->store_ = std::move(*store);
    server->resumable_ = std::make_unique<ResumableUploads>(*server->store_, options.maxUploadBytes);
    if (options.accessLog) {
        server->resumable_->onPublished = [](const Build& build) {
            std::fprintf(stderr, "published %s for %s: %lld bytes, sha256 %s\n", build.version.c_str(),
                         build.platform.c_str(), static_cast<long long>(build.size), build.sha256.c_str());
        };
    }

    server->http_ = std::make_unique<httplib::Server>();
    const std::size_t threads = options.threads;
    server->http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server->http_->set_read_timeout(30);
    server->http_->set_write_timeout(30);
    server->installRoutes();

    if (options.port == 0) {
        server->port_ = server->http_->bind_to_any_port(options.host);
    } else if (server->http_->bind_to_port(options.host, options.port)) {
        server->port_ = options.port;
    } else {
        server->port_ = -1;
    }
    if (server->port_ <= 0) {
        return core::fail("cannot listen on " + options.host + ":" + std::to_string(options.port));
    }
    return server;
}

std::string DistServer::address() const {
    const bool ipv6 = options_.host.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(port_);
}

void DistServer::run() {
    if (!stopRequested_) http_->listen_after_bind();
    runEnded_ = true;
}

void DistServer::stop() {
    stopRequested_ = true;
    // The library ignores a stop before it listens; wait for one or the other.
    while (!http_->is_running() && !runEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    http_->stop();
}

void DistServer::installRoutes() {
    httplib::Server& http = *http_;

    // The library's own range handling answers a range past the end with 206
    // and applies ranges to error bodies; every route here does its own.
    http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        const_cast<httplib::Request&>(req).ranges.clear();
        // Only the upload streams its body; anywhere else the library would
        // buffer a body of any size in memory.
        if (hasBody(req) && !(req.method == "POST" && req.path == kUploadPath) && !isUploadResource(req)) {
            refuse(req, res, 413, "this request takes no body");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        answer(res, 500, "internal error");
    });
    if (options_.accessLog) {
        http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            std::fprintf(stderr, "%s %s %s %d\n", req.remote_addr.c_str(), req.method.c_str(), printable(req.path).c_str(),
                         res.status);
        });
    }

    http.Get("/dist/api/v1/builds/latest", [this](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_param("platform")) return answer(res, 400, "missing query parameter \"platform\"");
        const std::string platform = req.get_param_value("platform");
        if (!isKnownPlatform(platform)) return answer(res, 400, kPlatformProblem);
        const auto build = store_->latest(platform);
        if (!build) return answer(res, 404, "no build is published for " + platform);
        res.set_content(nlohmann::json{{"status", "ok"}, {"data", *build}}.dump(), "application/json");
    });

    http.Get(R"(/dist/api/v1/builds/download/([^/]+)/([^/]+))", [this](const httplib::Request& req,
                                                                        httplib::Response& res) {
        const std::string version = req.matches[1];
        const std::string platform = req.matches[2];
        if (!options_.downloadBase.empty()) {
            const auto build = store_->find(version, platform);
            if (!build) return answer(res, 404, "no such build");
            return res.set_redirect(options_.downloadBase + "/" + BuildStore::archiveName(*build), 302);
        }
        auto archive = store_->openArchive(version, platform);
        if (!archive) return answer(res, 500, archive.error().message());
        if (!*archive) return answer(res, 404, "no such build");
        const Build& build = (*archive)->build;
        const auto size = static_cast<std::uint64_t>(build.size);
        res.set_header("Accept-Ranges", "bytes");
        res.set_header("ETag", "\"" + build.sha256 + "\"");

        // A client resuming a file that has since been replaced gets the new one whole.
        const RangeDecision range = ifRangeHolds(req.get_header_value("If-Range"), "\"" + build.sha256 + "\"")
                                        ? decideRange(req.get_header_value("Range"), size)
                                        : RangeDecision{};
        switch (range.kind) {
            case RangeDecision::Kind::Whole:
                res.status = 200;
                return sendFileRange(res, std::move((*archive)->file), 0, size, "application/zip");
            case RangeDecision::Kind::Partial:
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.first + range.length - 1) + "/" +
                                                    std::to_string(size));
                return sendFileRange(res, std::move((*archive)->file), range.first, range.length, "application/zip");
            case RangeDecision::Kind::Unsatisfiable:
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return answer(res, 416, "range not satisfiable");
        }
    });

    // Platform first, unlike the download route: the index belongs to a platform's list of builds.
    http.Get(R"(/dist/api/v1/builds/index/([^/]+)/([^/]+))", [this](const httplib::Request& req,
                                                                     httplib::Response& res) {
        const std::string platform = req.matches[1];
        const std::string version = req.matches[2];
        if (!isKnownPlatform(platform)) return answer(res, 400, kPlatformProblem);
        if (!options_.downloadBase.empty()) {
            const auto build = store_->find(version, platform);
            if (!build || build->indexSha256.empty()) return answer(res, 404, "no index for this build");
            return res.set_redirect(options_.downloadBase + "/" + BuildStore::indexName(*build), 302);
        }
        auto bytes = store_->indexBytes(version, platform);
        if (!bytes) return answer(res, 500, bytes.error().message());
        if (!*bytes) return answer(res, 404, "no index for this build");
        res.set_content(std::move(**bytes), "application/json");
    });

    http.Get("/dist/api/v1/builds/manifest", [this](const httplib::Request& req, httplib::Response& res) {
        if (!keys_.accepts(req.get_header_value("X-Admin-Key"))) return answer(res, 401, "invalid admin key");
        res.set_content(nlohmann::json(store_->builds()).dump(), "application/json");
    });

    http.Post(kUploadPath, [this](const httplib::Request& req, httplib::Response& res,
                                                   const httplib::ContentReader& reader) {
        if (!keys_.accepts(req.get_header_value("X-Admin-Key"))) return refuse(req, res, 401, "invalid admin key");
        const std::string tooLarge = "upload exceeds the limit of " + std::to_string(options_.maxUploadBytes) + " bytes";
        if (req.has_header("Content-Length") &&
            req.get_header_value<std::uint64_t>("Content-Length") > options_.maxUploadBytes) {
            return refuse(req, res, 413, tooLarge);
        }
        if (!req.is_multipart_form_data()) return refuse(req, res, 400, "expected a multipart/form-data body");

        UploadForm form(*store_, options_.maxUploadBytes);
        const bool complete = reader([&](const httplib::MultipartFormData& part) { return form.onPart(part); },
                                     [&](const char* data, std::size_t size) { return form.onData(data, size); });
        if (form.failure) return refuse(req, res, form.failure->first, form.failure->second);
        if (!complete) return refuse(req, res, 400, "the form is malformed or ended early");
        if (!form.version.present) return answer(res, 400, "missing form field \"version\"");
        if (!form.platform.present) return answer(res, 400, "missing form field \"platform\"");
        if (!form.file) return answer(res, 400, "missing form field \"file\"");
        if (auto problem = versionProblem(form.version.text)) return answer(res, 400, *problem);
        if (!isKnownPlatform(form.platform.text)) return answer(res, 400, kPlatformProblem);
        if (form.statement.present != form.signature.present)
            return answer(res, 400, "a statement and its signature are sent together");
        if (form.statement.present) {
            // Only the studio's launchers can tell a good signature; the server
            // can tell a statement made for another build.
            auto digest = form.file->seal();
            if (!digest) return answer(res, 500, "cannot store the upload: " + digest.error().message());
            release::Statement uploaded;
            uploaded.platform = form.platform.text;
            uploaded.version = form.version.text;
            uploaded.sha256 = *digest;
            uploaded.size = form.file->size();
            if (auto problem = release::uploadStatementProblem(form.statement.text, form.signature.text, uploaded))
                return answer(res, 400, *problem);
        }

        auto build = store_->publish(*form.file, form.version.text, form.platform.text, form.statement.text,
                                     form.signature.text);
        if (!build) return answer(res, 500, "cannot publish the build: " + build.error().message());
        if (options_.accessLog) {
            std::fprintf(stderr, "published %s for %s: %lld bytes, sha256 %s\n", build->version.c_str(),
                         build->platform.c_str(), static_cast<long long>(build->size), build->sha256.c_str());
        }
        res.set_content(nlohmann::json{{"status", "ok"}, {"data", *build}}.dump(), "application/json");
    });

    // Resumable uploads. Discovery is open; everything else needs the admin key.
    http.Options(kUploadsPath, [this](const httplib::Request&, httplib::Response& res) {
        send(res, resumable_->options());
    });
    http.Post(kUploadsPath, [this](const httplib::Request& req, httplib::Response& res) {
        if (!keys_.accepts(req.get_header_value("X-Admin-Key"))) return answer(res, 401, "invalid admin key");
        send(res, resumable_->create(headersOf(req), kUploadsPath));
    });
    const std::string resource = std::string(kUploadsPath) + "/([0-9a-f]{32})";
    // The library answers HEAD with the GET handler, without its body.
    http.Get(resource, [this](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "HEAD") return answer(res, 405, "use HEAD to ask for an upload's offset");
        if (!keys_.accepts(req.get_header_value("X-Admin-Key"))) return answer(res, 401, "invalid admin key");
        send(res, resumable_->head(req.matches[1], headersOf(req)));
    });
    http.Delete(resource, [this](const httplib::Request& req, httplib::Response& res) {
        if (!keys_.accepts(req.get_header_value("X-Admin-Key"))) return answer(res, 401, "invalid admin key");
        send(res, resumable_->terminate(req.matches[1], headersOf(req)));
    });
    http.Patch(resource, [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
        if (!keys_.accepts(req.get_header_value("X-Admin-Key"))) return refuse(req, res, 401, "invalid admin key");
        auto begun = resumable_->begin(req.matches[1], headersOf(req));
        if (auto* refusal = std::get_if<PlainAnswer>(&begun)) {
            res.set_header("Tus-Resumable", "1.0.0");
            for (const auto& [name, value] : refusal->headers) res.set_header(name, value);
            return refuse(req, res, refusal->status, refusal->body);
        }
        auto& patch = std::get<ResumableUploads::Patch>(begun);
        const bool complete = reader([&](const char* data, std::size_t size) { return patch.write(data, size); });
        const PlainAnswer result = resumable_->end(patch, complete);
        if (!complete) {
            for (const auto& [name, value] : result.headers) res.set_header(name, value);
            return refuse(req, res, result.status == 204 ? 400 : result.status,
                          result.body.empty() ? "the body ended early" : result.body);
        }
        send(res, result);
    });

    if (options_.launcherDir) {
        struct LauncherFile {
            const char* name;
            const char* type;
        };
        static constexpr LauncherFile files[] = {
            {"launcher-version.json", "application/json"},
            {"Tarvine-Launcher-macos-update", "application/octet-stream"},
            {"Tarvine-Launcher-macos-update.sig", "text/plain"},
            {"Tarvine-Launcher-macos-update.statement", "text/plain"},
            {"Tarvine-Launcher-macos-update.statement.sig", "text/plain"},
        };
        for (const LauncherFile& f : files) {
            const std::filesystem::path path = *options_.launcherDir / f.name;
            http.Get("/launcher/" + regexEscape(f.name), [path, type = f.type](const httplib::Request&,
                                                                                  httplib::Response& res) {
                // Read at each request, so a new release needs no restart.
                auto file = std::make_shared<FileHandle>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                struct stat info {};
                if (!*file || ::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
                    return answer(res, 404, "not published");
                }
                res.status = 200;
                sendFileRange(res, std::move(file), 0, static_cast<std::uint64_t>(info.st_size), type);
            });
        }
    }
}

}  // namespace distserver
