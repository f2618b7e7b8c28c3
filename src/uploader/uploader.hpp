// The upload engine: streams a build archive to the distribution server as a
// multipart form together with its version and platform texts.
//
// Usable on its own (a command-line tool needs only a settings record, a
// progress callback and a stop token):
//
//   auto settings = std::make_shared<config::SharedConfig>(record);
//   uploader::Uploader up(settings, [](const uploader::Progress& p) { ... });
//   core::Status st = up.Upload(stop, "macos", "/path/Build.zip", "1.4.2");
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "config/shared_config.hpp"
#include "core/channel_name.hpp"
#include "core/error.hpp"
#include "net/rate_limiter.hpp"
#include "net/retry.hpp"
#include "uploader/progress.hpp"
#include "uploader/progress_reader.hpp"
#include "uploader/resume_records.hpp"

namespace uploader {

// How much of a refusing server's explanation is kept: enough for any human
// message, small enough that a hostile answer cannot exhaust memory.
inline constexpr std::size_t kMaxExplanationBytes = 64 * 1024;

// The studio's signed release statement, sent with the build as the form
// fields "statement" and "signature" (both base64).
struct ReleaseSignature {
    std::string statement;
    std::string signature;
};

// Where the build goes live and what players are told about it: sent as
// the form fields (or upload metadata) "channel" and "notes", each only when
// it differs from the default (the channel "live", no notes), so that a
// server that knows no channels still takes the upload.
struct ReleaseTarget {
    std::string channel{core::kDefaultChannel};
    std::string notes;
};

class Uploader {
public:
    Uploader(std::shared_ptr<config::SharedConfig> config, ProgressCallback onProgress);

    // Sends the file with the version and platform texts to
    // DistServerURL + "/api/v1/builds/upload" with the held admin key. Returns
    // when the server has answered or the exchange has failed; only status 200
    // is success. Errors: "admin key not set", "failed to open file: %w",
    // "upload failed: %w" (transport, cancellation, file read),
    // "upload failed with status %d: %s" (the server's explanation).
    //
    // A server that announces resumable uploads (OPTIONS on
    // DistServerURL + "/api/v1/builds/uploads" answers "Tus-Version") gets
    // the file that way instead: lost connections are retried and the upload
    // continues from the server's offset.
    core::Status Upload(std::stop_token stop, const std::string& platform, const std::string& filePath,
                        const std::string& version, const std::optional<ReleaseSignature>& signature = std::nullopt);

    // Cuts short a wait before the next try ("Retry now").
    void RetryNow() { retryWake_.wake(); }
    // The upload bandwidth limit every upload of this engine passes through.
    void setBandwidthLimit(std::shared_ptr<net::RateLimiter> limiter) { limiter_ = std::move(limiter); }
    // Where unfinished resumable uploads are remembered, so a later run
    // continues them; without it they are continued within one Upload only.
    void setResumeRecords(std::string path) { records_ = ResumeRecords(std::move(path)); }
    // The channel and notes of every upload of this engine.
    void setReleaseTarget(ReleaseTarget target) { target_ = std::move(target); }

private:
    core::Status uploadForm(std::stop_token stop, int fd, std::int64_t size, const std::string& url,
                            const std::string& adminKey, const std::string& platform, const std::string& filePath,
                            const std::string& version, const std::optional<ReleaseSignature>& signature);

    std::shared_ptr<config::SharedConfig> config_;
    ProgressCallback onProgress_;
    net::RetryWake retryWake_;
    std::shared_ptr<net::RateLimiter> limiter_;
    ResumeRecords records_;
    ReleaseTarget target_;
};

}  // namespace uploader
