// Records of the download engine, as the server sends them and as the page receives them.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "net/progress_meter.hpp"

namespace updater {

// One published build as the distribution server describes it.
struct LatestInfo {
    std::string Version;
    std::string Platform;
    std::int64_t Size = 0;
    std::string SHA256;
    std::string UploadedAt;
    std::string IndexSHA256;  // empty when the server offers no build index
    // The studio's release statement and its Ed25519 signature, both base64;
    // empty for a build published without them.
    std::string Statement;
    std::string Signature;
    // The channel the answer speaks for (empty from servers without
    // channels) and the build's patch notes ("" when it has none).
    std::string Channel;
    std::string Notes;
};

// Payload of "download:progress".
struct Progress {
    std::string Stage;  // "downloading", "verifying" or "extracting"
    std::int64_t BytesDownloaded = 0;
    std::int64_t TotalBytes = 0;
    double Percent = 0;
    double Speed = 0;
    std::int64_t RetryIn = 0;  // seconds until the next try after a lost connection; 0 when not waiting
    std::int64_t Eta = -1;     // seconds left at the smoothed rate; -1 while unknown
};

// The record of a meter's reading at `stage`.
inline Progress progressRecord(std::string stage, const net::ProgressReading& reading, std::int64_t retryIn = 0) {
    return Progress{std::move(stage), reading.done, reading.total, reading.percent, reading.speed, retryIn, reading.eta};
}

inline void to_json(nlohmann::json& j, const Progress& p) {
    j = nlohmann::json{{"stage", p.Stage},
                       {"bytesDownloaded", p.BytesDownloaded},
                       {"totalBytes", p.TotalBytes},
                       {"percent", p.Percent},
                       {"speed", p.Speed},
                       {"retryIn", p.RetryIn},
                       {"eta", p.Eta}};
}

}  // namespace updater
