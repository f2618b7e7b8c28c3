// Payload of "launcher:update:progress".
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace selfupdate {

struct Progress {
    std::int64_t BytesDownloaded = 0;
    std::int64_t TotalBytes = -1;  // -1: the server declared no length
    double Percent = 0;
};

inline void to_json(nlohmann::json& j, const Progress& p) {
    j = nlohmann::json{{"bytesDownloaded", p.BytesDownloaded}, {"totalBytes", p.TotalBytes}, {"percent", p.Percent}};
}

}  // namespace selfupdate
