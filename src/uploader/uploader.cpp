#include "uploader/uploader.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "core/file_times.hpp"
#include "core/system_error.hpp"
#include "net/http_client.hpp"
#include "uploader/form.hpp"
#include "uploader/resumable_upload.hpp"

namespace uploader {
namespace {

// The last element of a path: trailing slashes ignored, "/" for the root.
std::string baseName(std::string path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "/") return path;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A request that cannot be built: the address must parse as an absolute URL.
core::Status checkAddress(const std::string& url) {
    CURLU* parsed = curl_url();
    if (!parsed) return core::fail("cannot parse the server address");
    CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
    curl_url_cleanup(parsed);
    if (rc != CURLUE_OK) return core::fail("parse \"" + url + "\": " + curl_url_strerror(rc));
    return {};
}

class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    ~FdCloser() { ::close(fd_); }

private:
    int fd_;
};

// Keeps the answer's status and, for a refusal, its explanation up to a bound.
// The body of an acceptance is not read.
class AnswerSink final : public net::ResponseSink {
public:
    core::Status onResponse(const net::Response& response) override {
        answered = true;
        status = response.status;
        if (status == 200) return core::fail(net::answerRead());
        return {};
    }
    core::Status onBody(std::span<const char> bytes) override {
        const std::size_t room = kMaxExplanationBytes - body.size();
        body.append(bytes.data(), std::min(room, bytes.size()));
        if (bytes.size() >= room) return core::fail(net::answerRead());
        return {};
    }

    bool answered = false;
    long status = 0;
    std::string body;
};

std::vector<std::pair<std::string, std::string>> releaseFields(const ReleaseTarget& target) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (target.channel != core::kDefaultChannel) fields.emplace_back("channel", target.channel);
    if (!target.notes.empty()) fields.emplace_back("notes", target.notes);
    return fields;
}

}  // namespace

Uploader::Uploader(std::shared_ptr<config::SharedConfig> config, ProgressCallback onProgress)
    : config_(std::move(config)), onProgress_(std::move(onProgress)) {}

core::Status Uploader::Upload(std::stop_token stop, const std::string& platform, const std::string& filePath,
                              const std::string& version, const std::optional<ReleaseSignature>& signature) {
    const config::LauncherConfig settings = config_->get();
    if (settings.AdminKey.empty()) return core::fail("admin key not set");

    const int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::wrapped("failed to open file", core::systemError("open", filePath, errno));
    FdCloser closeOnReturn(fd);

    struct stat info {};
    if (::fstat(fd, &info) != 0) return core::fail(core::systemError("stat", filePath, errno));

    const std::string url = settings.DistServerURL + "/api/v1/builds/upload";
    if (auto ok = checkAddress(url); !ok) return core::fail(ok.error());
    if (!net::fitsInHeader(settings.AdminKey)) return core::fail("the admin key contains a line break and cannot be sent");

    const std::string collection = settings.DistServerURL + "/api/v1/builds/uploads";
    if (serverResumes(collection, stop)) {
        ResumableTarget target;
        target.collectionUrl = collection;
        target.adminKey = settings.AdminKey;
        target.filePath = filePath;
        target.fd = fd;
        target.size = static_cast<std::int64_t>(info.st_size);
        target.modifiedNanoseconds = core::modifiedNanoseconds(info);
        target.version = version;
        target.platform = platform;
        target.fileName = baseName(filePath);
        if (signature) target.release.emplace(signature->statement, signature->signature);
        target.releaseFields = releaseFields(target_);
        return uploadResumable(stop, target, ResumableContext{onProgress_, &retryWake_, limiter_.get(), &records_});
    }
    return uploadForm(stop, fd, static_cast<std::int64_t>(info.st_size), url, settings.AdminKey, platform, filePath,
                      version, signature);
}

core::Status Uploader::uploadForm(std::stop_token stop, int fd, std::int64_t size, const std::string& url,
                                  const std::string& adminKey, const std::string& platform,
                                  const std::string& filePath, const std::string& version,
                                  const std::optional<ReleaseSignature>& signature) {
    auto boundary = randomBoundary();
    if (!boundary) return core::fail(boundary.error());

    progressReader file;
    file.reader = fileReader(fd, filePath);
    file.setTotal(size);
    file.onProgress = onProgress_;
    std::vector<FormField> extra;
    if (signature) extra = {{"statement", signature->statement}, {"signature", signature->signature}};
    for (auto& field : releaseFields(target_)) extra.push_back(std::move(field));
    FormBody form(*boundary, version, platform, baseName(filePath), file, extra);

    net::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", formDataContentType(*boundary)}, {"X-Admin-Key", adminKey}};
    request.sendLimit = limiter_.get();
    request.body = [&form](std::span<char> out) { return form.fill(out); };
    // A redirect would resend the key to another address, and a streamed body
    // cannot be replayed anyway: a redirect is a refusal like any other status.
    request.followRedirects = false;

    AnswerSink answer;
    auto head = net::perform(request, answer, stop);
    if (answer.answered) {
        // Once the server has spoken, its status decides; a broken read of the
        // explanation keeps what arrived.
        if (answer.status == 200) return {};
        return core::fail("upload failed with status " + std::to_string(answer.status) + ": " + answer.body);
    }
    if (!head) return core::wrapped("upload failed", head.error());
    return core::fail("upload failed: no answer from the server");
}

}  // namespace uploader
