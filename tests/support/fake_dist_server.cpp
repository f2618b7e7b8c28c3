#include "support/fake_dist_server.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <stdexcept>

namespace testing_support {
namespace {

// Upper bound for one write of a body: 150000 bytes leave as pieces of 65536, 65536 and 18928.
constexpr std::size_t kPieceSize = 64 * 1024;

bool sameName(const std::string& a, const std::string& b) {
    // The casts matter because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

struct SingleRange {
    std::size_t first = 0;
    std::optional<std::size_t> last;  // inclusive; none: to the end
};

// "bytes=N-" and "bytes=N-M" only; anything else counts as no range.
std::optional<SingleRange> singleRange(const std::string& value) {
    if (!value.starts_with("bytes=")) return std::nullopt;
    const std::string spec = value.substr(6);
    const auto dash = spec.find('-');
    if (dash == std::string::npos) return std::nullopt;
    const std::string from = spec.substr(0, dash), to = spec.substr(dash + 1);
    // Empty text is not a number, so the suffix form "bytes=-500" yields no range. Neither does a
    // list such as "bytes=0-9,20-29", because the text after the first dash contains a comma.
    auto digits = [](const std::string& t) { return !t.empty() && std::all_of(t.begin(), t.end(), ::isdigit); };
    if (!digits(from) || (!to.empty() && !digits(to))) return std::nullopt;
    SingleRange range{static_cast<std::size_t>(std::stoull(from)), std::nullopt};
    if (!to.empty()) range.last = static_cast<std::size_t>(std::stoull(to));
    // A reversed range such as "bytes=9-5" also counts as none, so the download handler sends the
    // whole archive with 200.
    if (range.last && *range.last < range.first) return std::nullopt;
    return range;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

// An absent header and one sent empty both give empty text; hasHeader() tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (sameName(k, name)) return v;
    return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (sameName(k, name)) return true;
    return false;
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so the byte 0xAB becomes "ab".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

FakeDistServer::FakeDistServer() : server_(std::make_unique<httplib::Server>()) {
    server_->set_keep_alive_max_count(1);

    server_->Get(R"(.*/api/v1/builds/latest)", [this](const httplib::Request& req, httplib::Response& res) {
        record(RecordedRequest{req.method, req.target, req.path, {req.headers.begin(), req.headers.end()}});
        std::unique_lock lock(mutex_);
        if (latestOverride_) {
            res.status = latestOverride_->first;
            res.set_content(latestOverride_->second, "application/json");
            return;
        }
        if (channelRoutes_ && (byChannel_ || req.has_param("channel"))) {
            const std::string channel = req.has_param("channel") ? req.get_param_value("channel") : "live";
            const std::string code = req.get_header_value("X-Channel-Code");
            auto [status, body] = channelLatest(channel, req.has_header("X-Channel-Code") ? &code : nullptr);
            if (status != 0) {
                res.status = status;
                res.set_content(body, "application/json");
                return;
            }
        }
        if (!published_) {
            res.status = 404;
            res.set_content(R"({"status":"error","message":"no build"})", "application/json");
            return;
        }
        lock.unlock();
        res.status = 200;
        res.set_content(latestJson(), "application/json");
    });

    // Archives and files are answered alike; `counted` says whether the body
    // counts toward fileBytesSent().
    auto serve = [this](const httplib::Request& req, httplib::Response& res,
                        const std::function<std::shared_ptr<const std::string>()>& find, bool counted) {
        record(RecordedRequest{req.method, req.target, req.path, {req.headers.begin(), req.headers.end()}});
        // The handler answers ranges itself; the library would otherwise cut
        // the body a second time, also for answers meant to ignore the range.
        const_cast<httplib::Request&>(req).ranges.clear();

        Answer answer = nextAnswer();
        if (answer.stallBeforeHead && !stall()) {
            res.status = 503;
            return;
        }
        if (answer.status != 0) {
            res.status = answer.status;
            res.set_content("status " + std::to_string(answer.status), "text/plain");
            return;
        }
        if (!answer.redirectTo.empty()) {
            res.status = 302;
            res.set_header("Location", answer.redirectTo + req.target);
            return;
        }

        std::shared_ptr<const std::string> archive = find();
        bool ranges = false;
        {
            std::lock_guard lock(mutex_);
            ranges = rangeSupport_ && !answer.ignoreRange;
        }
        if (!archive) {
            res.status = 404;
            res.set_content("no such build", "text/plain");
            return;
        }
        std::size_t start = 0;
        std::size_t length = archive->size();
        if (ranges && req.has_header("Range")) {
            auto range = singleRange(req.get_header_value("Range"));
            if (range && range->first >= archive->size()) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(archive->size()));
                res.set_content("range not satisfiable", "text/plain");
                return;
            }
            if (range) {
                start = range->first;
                const std::size_t last = std::min(range->last.value_or(archive->size() - 1), archive->size() - 1);
                length = last + 1 - start;
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" +
                                                    std::to_string(archive->size()));
            }
        }
        if (res.status != 206) res.status = 200;

        // Body bytes handed out so far by this answer, shared by the provider's calls.
        auto sent = std::make_shared<std::size_t>(0);
        auto stalledOnce = std::make_shared<bool>(false);
        res.set_content_provider(
            length, "application/zip",
            [this, archive, start, answer, sent, stalledOnce, counted](std::size_t offset, std::size_t length,
                                                                       httplib::DataSink& sink) {
                std::size_t n = std::min(length, kPieceSize);
                if (answer.cutAfter) {
                    if (*sent >= *answer.cutAfter) return false;  // drops the connection
                    n = std::min(n, *answer.cutAfter - *sent);
                }
                if (answer.stallAfter && !*stalledOnce) {
                    if (*sent >= *answer.stallAfter) {
                        *stalledOnce = true;
                        if (!stall()) return false;
                    } else {
                        n = std::min(n, *answer.stallAfter - *sent);
                    }
                }
                std::string piece = archive->substr(start + offset, n);
                if (answer.corruptByte && *answer.corruptByte >= start + offset &&
                    *answer.corruptByte < start + offset + n)
                    piece[*answer.corruptByte - start - offset] ^= 0xFF;
                *sent += n;
                if (counted) {
                    std::lock_guard lock(mutex_);
                    fileBytesSent_ += n;
                }
                return sink.write(piece.data(), piece.size());
            });
    };

    server_->Get(R"(.*/api/v1/builds/download/([^/]*)/([^/]*))", [this, serve](const httplib::Request& req,
                                                                               httplib::Response& res) {
        serve(req, res, [&]() -> std::shared_ptr<const std::string> {
            std::lock_guard lock(mutex_);
            auto it = builds_.find(req.matches[1].str());
            if (it == builds_.end() || req.matches[2].str() != "macos") return nullptr;
            return it->second.archive;
        }, false);
    });
    server_->Get(R"(.*/files/([^/]+))", [this, serve](const httplib::Request& req, httplib::Response& res) {
        serve(req, res, [&]() -> std::shared_ptr<const std::string> {
            std::lock_guard lock(mutex_);
            auto it = files_.find(req.matches[1].str());
            return it == files_.end() ? nullptr : it->second;
        }, true);
    });

    server_->Get(R"(.*/api/v1/channels)", [this](const httplib::Request& req, httplib::Response& res) {
        record(RecordedRequest{req.method, req.target, req.path, {req.headers.begin(), req.headers.end()}});
        std::lock_guard lock(mutex_);
        if (!channelRoutes_) {
            res.status = 404;
            res.set_content("404 page not found", "text/plain");
            return;
        }
        nlohmann::json list = nlohmann::json::array({{{"name", "live"}}});
        for (const auto& [name, channel] : channels_)  // a map: by name
            if (name != "live" && !channel.code) list.push_back({{"name", name}});
        res.set_content(nlohmann::json{{"status", "ok"}, {"data", list}}.dump(), "application/json");
    });

    // The admin routes answer 401 to a wrong key, as the reference server does.
    auto admitted = [this](const httplib::Request& req, httplib::Response& res) {
        if (!adminKey_.empty() && req.get_header_value("X-Admin-Key") == adminKey_) return true;
        res.status = 401;
        res.set_content(R"({"status":"error","error":"invalid admin key"})", "application/json");
        return false;
    };

    server_->Get(R"(.*/api/v1/builds/manifest)", [this, admitted](const httplib::Request& req, httplib::Response& res) {
        record(RecordedRequest{req.method, req.target, req.path, {req.headers.begin(), req.headers.end()}});
        std::lock_guard lock(mutex_);
        if (!admitted(req, res)) return;
        res.set_content(R"({"status":"ok","data":[]})", "application/json");
    });

    server_->Get(R"(.*/api/v1/builds)", [this, admitted](const httplib::Request& req, httplib::Response& res) {
        record(RecordedRequest{req.method, req.target, req.path, {req.headers.begin(), req.headers.end()}});
        std::lock_guard lock(mutex_);
        if (!admitted(req, res)) return;
        const std::string channel = req.has_param("channel") ? req.get_param_value("channel") : "live";
        if (!channels_.contains(channel)) {
            res.status = 404;
            res.set_content(R"({"status":"error","error":"no such channel"})", "application/json");
            return;
        }
        // Only macos builds are held.
        res.set_content(req.get_param_value("platform") == "macos" ? buildsListing(channel)
                                                                   : R"({"status":"ok","data":[]})",
                        "application/json");
    });

    server_->Post(R"(.*/api/v1/channels/move)", [this, admitted](const httplib::Request& req, httplib::Response& res) {
        record(RecordedRequest{req.method, req.target, req.path, {req.headers.begin(), req.headers.end()}});
        std::lock_guard lock(mutex_);
        if (!admitted(req, res)) return;
        auto [status, body] = move(req.body);
        res.status = status;
        res.set_content(body, "application/json");
    });

    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the test distribution server");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing until the accept loop runs; make sure it does before anyone can stop it.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeDistServer::~FakeDistServer() {
    {
        // The flag must be set and announced before the join: a handler still held in stall()
        // would otherwise keep the server from finishing.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeDistServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeDistServer::publish(const std::string& version, std::string archive, std::optional<std::string> sha256,
                         std::optional<std::int64_t> size) {
    std::lock_guard lock(mutex_);
    published_ = true;
    latestOverride_.reset();
    latestVersion_ = version;
    // The digest and size are taken before the archive is moved from below. Empty text is still a
    // given value, so it is kept and not replaced by the digest.
    latestSha_ = sha256 ? *sha256 : sha256Hex(archive);
    latestSize_ = size ? *size : static_cast<std::int64_t>(archive.size());
    builds_[version] = Build{std::make_shared<const std::string>(std::move(archive))};
}

void FakeDistServer::serveArchive(const std::string& version, std::string archive) {
    std::lock_guard lock(mutex_);
    builds_[version] = Build{std::make_shared<const std::string>(std::move(archive))};
}

void FakeDistServer::serveFile(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[name] = std::make_shared<const std::string>(std::move(bytes));
}

std::uint64_t FakeDistServer::fileBytesSent() const {
    std::lock_guard lock(mutex_);
    return fileBytesSent_;
}

void FakeDistServer::setLatestAnswer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    // Stays in force for every query until the next publish() clears it.
    latestOverride_ = std::make_pair(status, std::move(body));
}

std::string FakeDistServer::latestJson() const {
    std::lock_guard lock(mutex_);
    return R"({"status":"success","data":{"version":)" + jsonString(latestVersion_) +
           R"(,"platform":"macos","size":)" + std::to_string(latestSize_.value_or(0)) +
           R"(,"sha256":)" + jsonString(latestSha_.value_or("")) +
           R"(,"uploaded_at":"2024-05-01T10:00:00Z"}})";
}

void FakeDistServer::hold(const std::string& version, std::string archive, std::string notes, std::string uploadedAt) {
    std::lock_guard lock(mutex_);
    std::erase_if(held_, [&](const HeldBuild& b) { return b.version == version; });
    held_.push_back(HeldBuild{version, static_cast<std::int64_t>(archive.size()), sha256Hex(archive), std::move(notes),
                              std::move(uploadedAt), false});
    builds_[version] = Build{std::make_shared<const std::string>(std::move(archive))};
}

void FakeDistServer::defineChannel(const std::string& name, std::optional<std::string> code) {
    std::lock_guard lock(mutex_);
    channels_[name].code = std::move(code);
}

void FakeDistServer::point(const std::string& channel, const std::string& version, std::string statement,
                           std::string signature) {
    std::lock_guard lock(mutex_);
    for (auto& b : held_)
        if (b.version == version && !statement.empty()) b.signedBuild = true;
    channels_[channel].pointer = Pointer{version, std::move(statement), std::move(signature)};
    byChannel_ = true;
}

std::string FakeDistServer::pointedAt(const std::string& channel) const {
    std::lock_guard lock(mutex_);
    const auto it = channels_.find(channel);
    return it != channels_.end() && it->second.pointer ? it->second.pointer->version : std::string();
}

void FakeDistServer::setAdminKey(std::string key) {
    std::lock_guard lock(mutex_);
    adminKey_ = std::move(key);
}

void FakeDistServer::setChannelRoutes(bool on) {
    std::lock_guard lock(mutex_);
    channelRoutes_ = on;
}

std::pair<int, std::string> FakeDistServer::channelLatest(const std::string& name, const std::string* code) const {
    auto refuse = [](int status, const char* text) {
        return std::make_pair(status, nlohmann::json{{"status", "error"}, {"error", text}}.dump());
    };
    const auto it = channels_.find(name);
    if (it == channels_.end()) return refuse(404, "no such channel");
    const Channel& channel = it->second;
    if (channel.code && !code) return refuse(403, "this channel needs an access code");
    if (channel.code && *code != *channel.code) return refuse(403, "the access code is not valid for this channel");
    if (!channel.pointer) {
        // Live without a pointer is what publish() put there.
        if (name == "live" && published_) return {0, {}};
        return refuse(404, "no build is published on this channel");
    }
    const auto build = std::find_if(held_.begin(), held_.end(),
                                    [&](const HeldBuild& b) { return b.version == channel.pointer->version; });
    if (build == held_.end()) return refuse(404, "no build is published on this channel");
    nlohmann::json data{{"version", build->version}, {"platform", "macos"},          {"size", build->size},
                        {"sha256", build->sha256},   {"uploaded_at", build->uploadedAt}, {"channel", name}};
    if (!build->notes.empty()) data["notes"] = build->notes;
    if (!channel.pointer->statement.empty()) {
        data["statement"] = channel.pointer->statement;
        data["signature"] = channel.pointer->signature;
    }
    return {200, nlohmann::json{{"status", "ok"}, {"data", data}}.dump()};
}

std::string FakeDistServer::buildsListing(const std::string& channel) const {
    nlohmann::json list = nlohmann::json::array();
    // Newest first: the latest held comes first.
    for (auto b = held_.rbegin(); b != held_.rend(); ++b) {
        nlohmann::json on = nlohmann::json::array();
        for (const auto& [name, c] : channels_)
            if (c.pointer && c.pointer->version == b->version) on.push_back(name);
        const auto& pointer = channels_.at(channel).pointer;
        list.push_back({{"version", b->version},
                        {"size", b->size},
                        {"uploaded_at", b->uploadedAt},
                        {"signed", b->signedBuild},
                        {"current", pointer && pointer->version == b->version},
                        {"channels", on}});
    }
    return nlohmann::json{{"status", "ok"}, {"data", list}}.dump();
}

std::pair<int, std::string> FakeDistServer::move(const std::string& text) {
    auto refuse = [](int status, const std::string& why) {
        return std::make_pair(status, nlohmann::json{{"status", "error"}, {"error", why}}.dump());
    };
    const auto body = nlohmann::json::parse(text, nullptr, false);
    if (!body.is_object() || !body.contains("platform") || !body.contains("version") || !body.contains("channel") ||
        !body["platform"].is_string() || !body["version"].is_string() || !body["channel"].is_string())
        return refuse(400, "the move needs platform, version and channel");
    const std::string version = body["version"], channelName = body["channel"];
    auto channel = channels_.find(channelName);
    if (channel == channels_.end()) return refuse(404, "no such channel");
    const bool heldHere = body["platform"] == "macos" &&
                          std::any_of(held_.begin(), held_.end(), [&](const HeldBuild& b) { return b.version == version; });
    if (!heldHere) return refuse(404, "no build " + version + " for " + body["platform"].get<std::string>());
    if (body.contains("from")) {
        const auto from = channels_.find(body["from"].is_string() ? body["from"].get<std::string>() : "");
        if (from == channels_.end()) return refuse(404, "no such channel");
        if (!from->second.pointer || from->second.pointer->version != version)
            return refuse(409, version + " is not on " + from->first);
    }
    const std::string previous = channel->second.pointer ? channel->second.pointer->version : "";
    // A move signs anew or not at all: the old statement spoke for another pointer.
    channel->second.pointer = Pointer{version, body.value("statement", ""), body.value("signature", "")};
    byChannel_ = true;
    return {200, nlohmann::json{{"status", "ok"},
                                {"data",
                                 {{"channel", channelName},
                                  {"platform", "macos"},
                                  {"version", version},
                                  {"previous", previous}}}}
                     .dump()};
}

void FakeDistServer::setRangeSupport(bool on) {
    std::lock_guard lock(mutex_);
    rangeSupport_ = on;
}

void FakeDistServer::queue(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
}

void FakeDistServer::releaseStalls() {
    {
        std::lock_guard lock(mutex_);
        // Frees only the requests held at this moment; one that stalls later reads the new number
        // and waits for another release.
        ++stallGeneration_;
    }
    changed_.notify_all();
}

bool FakeDistServer::waitForStall(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Returns true at once if a request is already held, and false if the limit passes first.
    return changed_.wait_for(lock, limit, [this] { return stalled_ > 0; });
}

bool FakeDistServer::stall() {
    std::unique_lock lock(mutex_);
    // Remembering the number at entry means no flag has to be reset: a request entering at 3 goes
    // on once the count is 4, however late its thread wakes.
    const auto generation = stallGeneration_;
    ++stalled_;
    // Wakes waitForStall(), which watches the counter just raised.
    changed_.notify_all();
    changed_.wait(lock, [&] { return stopping_ || stallGeneration_ != generation; });
    --stalled_;
    return !stopping_;
}

FakeDistServer::Answer FakeDistServer::nextAnswer() {
    std::lock_guard lock(mutex_);
    // With nothing queued, the default answer serves the archive normally.
    if (answers_.empty()) return Answer{};
    Answer a = std::move(answers_.front());
    answers_.pop_front();
    return a;
}

void FakeDistServer::record(const RecordedRequest& request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    changed_.notify_all();
}

std::vector<RecordedRequest> FakeDistServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> FakeDistServer::downloadRequests() const {
    std::vector<RecordedRequest> out;
    // Filters a copy, so the mutex is not held during the loop and new requests can still be
    // recorded.
    for (auto& r : requests())
        if (r.path.find("/api/v1/builds/download/") != std::string::npos) out.push_back(r);
    return out;
}

std::vector<RecordedRequest> FakeDistServer::fileRequests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
        if (r.path.find("/files/") != std::string::npos) out.push_back(r);
    return out;
}

std::vector<RecordedRequest> FakeDistServer::latestRequests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
        if (r.path.find("/api/v1/builds/latest") != std::string::npos) out.push_back(r);
    return out;
}

}  // namespace testing_support
