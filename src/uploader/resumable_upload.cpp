#include "uploader/resumable_upload.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "crypto/base64.hpp"
#include "crypto/file_digest.hpp"
#include "net/http_client.hpp"
#include "net/time_limits.hpp"
#include "uploader/uploader.hpp"

namespace uploader {
namespace {

using Clock = std::chrono::steady_clock;

// An address the server named, resolved against the one it was named in.
std::string resolve(const std::string& base, const std::string& reference) {
    CURLU* url = curl_url();
    std::string out = reference;
    // Setting a relative reference on a handle that already holds an address makes libcurl resolve
    // it: `abc` named under `/files/` becomes `/files/abc`. When parsing fails, the reference is
    // returned as it came.
    if (url && curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
            out = text;
            curl_free(text);
        }
    }
    curl_url_cleanup(url);
    return out;
}

// Accepts only a whole, non-negative decimal number: "12" gives 12, while "12x", "-1" and a number
// too large for 64 bits give nothing.
std::optional<std::int64_t> offsetHeader(const net::Response& response) {
    const std::string* value = response.header("upload-offset");
    if (!value) return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || end != value->data() + value->size() || n < 0) return std::nullopt;
    return n;
}

// Keeps the head of an answer and up to kMaxExplanationBytes of its body.
class Answer final : public net::ResponseSink {
public:
    core::Status onResponse(const net::Response& response) override {
        head = response;
        return {};
    }
    core::Status onBody(std::span<const char> bytes) override {
        const std::size_t room = kMaxExplanationBytes - body.size();
        body.append(bytes.data(), std::min(room, bytes.size()));
        if (bytes.size() >= room) return core::fail(net::answerRead());
        return {};
    }
    std::optional<net::Response> head;
    std::string body;
};

net::Request baseRequest(const std::string& method, const std::string& url, const std::string& key) {
    net::Request request;
    request.method = method;
    request.url = url;
    request.headers = {{"Tus-Resumable", kTusVersion}, {"X-Admin-Key", key}};
    // The key must never follow a redirect to another address.
    request.followRedirects = false;
    return request;
}

// What one exchange came to, for the retry loop.
core::Error refusalError(const Answer& answer) {
    return core::Error("upload failed with status " + std::to_string(answer.head->status) + ": " + answer.body);
}

net::AttemptOutcome refusal(const Answer& answer, bool progressed = false) {
    return net::AttemptOutcome::decided(refusalError(answer), net::decideAttempt({&*answer.head}), progressed);
}

// Our own failure to read the file (FailureKind::Sink) fails at once: a
// retry would fail the same way.
net::AttemptOutcome noAnswer(const core::Error& error, net::FailureKind why, bool progressed = false) {
    return net::AttemptOutcome::decided(core::Error::wrap("upload failed", error),
                                        net::decideAttempt({nullptr, false, why}), progressed);
}

// A status the protocol asks to answer with another try, whatever it is.
net::AttemptOutcome askAgain(const Answer& answer) {
    return net::AttemptOutcome::decided(refusalError(answer), {net::AttemptStep::Retry, net::retryAfter(*answer.head)});
}

}  // namespace

std::string encodeMetadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += ',';
        out += key + ' ' + crypto::encodeBase64(value);
    }
    return out;
}

// Any failure to get a 200 or 204 counts as no, so the caller gets a plain answer instead of an
// error. The request carries no admin key.
bool serverResumes(const std::string& collectionUrl, std::stop_token stop) {
    net::Request request;
    request.method = "OPTIONS";
    request.url = collectionUrl;
    request.headers = {{"Tus-Resumable", kTusVersion}};
    request.followRedirects = false;
    request.timeLimit = net::timeLimits().query;
    Answer answer;
    auto head = net::perform(request, answer, stop);
    if (!answer.head || (answer.head->status != 200 && answer.head->status != 204)) return false;
    const std::string* versions = answer.head->header("tus-version");
    return versions && versions->find(kTusVersion) != std::string::npos;
}

core::Status uploadResumable(std::stop_token stop, const ResumableTarget& target, const ResumableContext& context) {
    const std::string recordKey =
        target.packSha256
            ? ResumeRecords::keyForPack(target.collectionUrl, *target.packSha256, target.size)
            : ResumeRecords::keyFor(target.collectionUrl, target.filePath, target.size, target.modifiedNanoseconds,
                                    target.version, target.platform, target.release.has_value(),
                                    target.releaseFields);
    std::optional<ResumeRecord> record = context.records ? context.records->find(recordKey) : std::nullopt;

    std::string sha256;
    if (target.packSha256) {
        sha256 = *target.packSha256;
    } else if (record) {
        sha256 = record->sha256;
    } else {
        auto digest = crypto::hashOpenFile(target.fd, target.filePath, stop);
        if (!digest) return core::wrapped("upload failed", digest.error());
        sha256 = *digest;
    }

    std::optional<std::string> uploadUrl = record ? std::optional(record->uploadUrl) : std::nullopt;
    std::optional<std::int64_t> offset;  // unknown until the server says
    // Counts what this run sends (the speed's) over every try; done is the
    // position in the file.
    net::ProgressMeter meter(target.size);
    meter.begin(Clock::now());

    auto create = [&]() -> net::AttemptOutcome {
        net::Request request = baseRequest("POST", target.collectionUrl, target.adminKey);
        request.headers.emplace_back("Upload-Length", std::to_string(target.size));
        std::vector<std::pair<std::string, std::string>> metadata;
        if (target.packSha256) metadata = {{"kind", "pack"}, {"sha256", sha256}};
        else metadata = {{"version", target.version}, {"platform", target.platform}, {"filename", target.fileName}, {"sha256", sha256}};
        if (target.release) {
            metadata.emplace_back("statement", target.release->first);
            metadata.emplace_back("signature", target.release->second);
        }
        for (const auto& field : target.releaseFields) metadata.push_back(field);
        request.headers.emplace_back("Upload-Metadata", encodeMetadata(metadata));
        request.body = [](std::span<char>) -> core::Result<std::size_t> { return std::size_t{0}; };
        request.bodySize = 0;
        Answer answer;
        net::FailureKind why{};
        auto head = net::perform(request, answer, stop, &why);
        if (!answer.head) return noAnswer(head.error(), why);
        if (answer.head->status != 201) return refusal(answer);
        const std::string* location = answer.head->header("location");
        if (!location || location->empty()) {
            return net::AttemptOutcome::permanent(core::Error("upload failed: the server named no upload address"));
        }
        uploadUrl = resolve(target.collectionUrl, *location);
        offset = 0;
        if (context.records) context.records->remember(recordKey, {*uploadUrl, sha256});
        return net::AttemptOutcome::success();
    };

    // The server no longer knows the upload (expired, removed): start it anew.
    auto forgetUpload = [&] {
        uploadUrl.reset();
        offset.reset();
        if (context.records) context.records->forget(recordKey);
    };

    auto ask = [&]() -> net::AttemptOutcome {
        net::Request request = baseRequest("HEAD", *uploadUrl, target.adminKey);
        Answer answer;
        net::FailureKind why{};
        auto head = net::perform(request, answer, stop, &why);
        if (!answer.head) return noAnswer(head.error(), why);
        const long status = answer.head->status;
        if (status == 404 || status == 410 || status == 403) {
            forgetUpload();
            return create();
        }
        if (status != 200 && status != 204) return refusal(answer);
        offset = offsetHeader(*answer.head);
        if (!offset || *offset > target.size) {
            return net::AttemptOutcome::permanent(core::Error("upload failed: the server reported no usable offset"));
        }
        return net::AttemptOutcome::success();
    };

    auto attempt = [&]() -> net::AttemptOutcome {
        if (!uploadUrl) {
            if (auto created = create(); !created.status) return created;
        } else if (!offset) {
            if (auto asked = ask(); !asked.status) return asked;
        }
        // At the end already (the answer to the last piece was lost): an
        // empty PATCH asks the server to confirm the upload is complete.
        const std::int64_t from = *offset;

        net::Request request = baseRequest("PATCH", *uploadUrl, target.adminKey);
        request.headers.emplace_back("Upload-Offset", std::to_string(from));
        request.headers.emplace_back("Content-Type", "application/offset+octet-stream");
        request.bodySize = target.size - from;
        request.sendLimit = context.limiter;
        std::int64_t position = from;
        std::optional<core::Error> readError;
        meter.resume(Clock::now());
        request.body = [&](std::span<char> out) -> core::Result<std::size_t> {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), target.size - position));
            if (want == 0) return std::size_t{0};
            ssize_t n;
            do {
                n = ::pread(target.fd, out.data(), want, position);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return core::fail("read " + target.filePath + ": " + std::strerror(errno));
            if (n == 0) return core::fail("read " + target.filePath + ": the file became shorter");
            position += n;
            const auto now = Clock::now();
            meter.count(n, now);
            meter.setDone(position);
            const auto reading = meter.poll(now);
            if (reading && context.onProgress) context.onProgress(uploadRecord(*reading));
            return static_cast<std::size_t>(n);
        };
        Answer answer;
        net::FailureKind why{};
        auto head = net::perform(request, answer, stop, &why);
        // Whatever happened, the server's count is the truth from here on.
        offset.reset();
        if (!answer.head) return noAnswer(head.error(), why, position > from);
        const long status = answer.head->status;
        if (status == 204 || status == 200) {
            offset = offsetHeader(*answer.head);
            if (offset && *offset == target.size) return net::AttemptOutcome::success();
            // An answer short of the whole file: the rest goes in the next try.
            return net::AttemptOutcome::decided(
                core::Error("upload failed: the server stopped receiving at byte " + std::to_string(offset.value_or(-1))),
                net::decideAttempt({&*answer.head, true, net::FailureKind::None}), position > from);
        }
        // Another client or a lost answer moved the offset: ask again.
        if (status == 409) return askAgain(answer);
        if (status == 404 || status == 410) {
            forgetUpload();
            return askAgain(answer);
        }
        return refusal(answer, position > from);
    };

    net::RetryWake ownWake;
    auto outcome = net::retryTransfer(stop, context.wake ? *context.wake : ownWake, attempt, [&](std::int64_t left) {
        // Until the server says again, the upload holds no bytes we know of.
        meter.setDone(offset.value_or(0));
        if (context.onProgress) context.onProgress(uploadRecord(meter.waiting(), left));
    });
    if (!outcome) {
        if (core::canceledWithoutContext(outcome.error())) return core::wrapped("upload failed", outcome.error());
        // A refusal that ends the upload for good (a bad version, a digest
        // mismatch) leaves nothing worth resuming.
        return outcome;
    }
    if (context.records) context.records->forget(recordKey);
    return {};
}

}  // namespace uploader
