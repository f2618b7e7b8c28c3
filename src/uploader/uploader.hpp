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
#include "core/error.hpp"
#include "uploader/progress.hpp"
#include "uploader/progress_reader.hpp"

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

class Uploader {
public:
    Uploader(std::shared_ptr<config::SharedConfig> config, ProgressCallback onProgress);

    // Sends the file with the version and platform texts to
    // DistServerURL + "/api/v1/builds/upload" with the held admin key. Returns
    // when the server has answered or the exchange has failed; only status 200
    // is success. Errors: "admin key not set", "failed to open file: %w",
    // "upload failed: %w" (transport, cancellation, file read),
    // "upload failed with status %d: %s" (the server's explanation).
    core::Status Upload(std::stop_token stop, const std::string& platform, const std::string& filePath,
                        const std::string& version, const std::optional<ReleaseSignature>& signature = std::nullopt);

private:
    std::shared_ptr<config::SharedConfig> config_;
    ProgressCallback onProgress_;
};

}  // namespace uploader
