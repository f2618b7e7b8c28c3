// Payload of "upload:progress".
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace uploader {

struct Progress {
    std::int64_t BytesUploaded = 0;
    std::int64_t TotalBytes = 0;
    double Percent = 0;
    double Speed = 0;
    std::int64_t RetryIn = 0;  // seconds until the next try after a lost connection; 0 when not waiting
    std::int64_t Eta = -1;     // seconds left at the smoothed rate; -1 while unknown
};

inline void to_json(nlohmann::json& j, const Progress& p) {
    j = nlohmann::json{{"bytesUploaded", p.BytesUploaded},
                       {"totalBytes", p.TotalBytes},
                       {"percent", p.Percent},
                       {"speed", p.Speed},
                       {"retryIn", p.RetryIn},
                       {"eta", p.Eta}};
}

}  // namespace uploader
