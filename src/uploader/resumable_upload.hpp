// The resumable upload protocol (tus 1.0: core, creation, termination): the
// file goes in PATCH requests from the offset the server reports, so a cut
// connection costs only the bytes in flight.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "net/rate_limiter.hpp"
#include "net/retry.hpp"
#include "uploader/progress.hpp"
#include "uploader/progress_reader.hpp"
#include "uploader/resume_records.hpp"

namespace uploader {

inline constexpr const char* kTusVersion = "1.0.0";

// Whether the server at `collectionUrl` speaks the protocol (OPTIONS answers
// with a "Tus-Version" that lists 1.0.0). Any failure counts as no.
bool serverResumes(const std::string& collectionUrl, std::stop_token stop);

// "key base64(value),key base64(value)" of the "Upload-Metadata" header.
std::string encodeMetadata(const std::vector<std::pair<std::string, std::string>>& pairs);

struct ResumableTarget {
    std::string collectionUrl;  // where uploads are created (POST)
    std::string adminKey;
    std::string filePath;
    int fd = -1;                // the open file (not owned)
    std::int64_t size = 0;
    long long modifiedNanoseconds = 0;
    std::string version;
    std::string platform;
    std::string fileName;
    // A release statement and its signature (base64), sent with the upload's
    // creation; an upload remembered from a run without them is not resumed.
    std::optional<std::pair<std::string, std::string>> release;
    // A pack of chunks rather than a build: its digest (hex), which names it.
    // It goes with the metadata kind=pack and that digest alone, and is
    // remembered by the digest, since every run writes its pack anew.
    std::optional<std::string> packSha256;
    // The channel and notes metadata, when not the defaults; an upload
    // remembered with others is not resumed.
    std::vector<std::pair<std::string, std::string>> releaseFields;
};

struct ResumableContext {
    ProgressCallback onProgress;
    net::RetryWake* wake = nullptr;
    net::RateLimiter* limiter = nullptr;
    const ResumeRecords* records = nullptr;
};

// Sends the file, creating the upload or continuing a remembered one, and
// retries transient failures from the server's offset. Errors read as those
// of the multipart upload: "upload failed: %w" and
// "upload failed with status %d: %s".
core::Status uploadResumable(std::stop_token stop, const ResumableTarget& target, const ResumableContext& context);

}  // namespace uploader
