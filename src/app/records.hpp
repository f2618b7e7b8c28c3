// Records the service answers to the page.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace app {

struct InstallInfo {
    std::string CurrentVersion;
    std::string InstallPath;
    bool GameInstalled = false;
    std::string Platform;
    std::string Notes;  // the installed build's patch notes; "" when none were kept
};

inline void to_json(nlohmann::json& j, const InstallInfo& i) {
    j = nlohmann::json{{"currentVersion", i.CurrentVersion},
                       {"installPath", i.InstallPath},
                       {"gameInstalled", i.GameInstalled},
                       {"platform", i.Platform},
                       {"notes", i.Notes}};
}

struct UpdateInfo {
    bool Available = false;
    std::string LatestVersion;
    std::string CurrentVersion;
    std::int64_t Size = 0;
    std::string SHA256;
    std::int64_t DownloadSize = 0;  // what installing it will really fetch
    std::string Refused;            // why the server's build is not offered (not signed); empty otherwise
    std::string Channel;            // the channel asked
    std::string Notes;              // the offered build's patch notes; "" when none
};

inline void to_json(nlohmann::json& j, const UpdateInfo& u) {
    j = nlohmann::json{{"available", u.Available},
                       {"latestVersion", u.LatestVersion},
                       {"currentVersion", u.CurrentVersion},
                       {"size", u.Size},
                       {"sha256", u.SHA256},
                       {"downloadSize", u.DownloadSize},
                       {"refused", u.Refused},
                       {"channel", u.Channel},
                       {"notes", u.Notes}};
}

// Payload of "verify:complete".
struct VerifySummary {
    std::size_t FilesChecked = 0;
    std::size_t FilesRepaired = 0;
    std::uint64_t BytesFetched = 0;
};

inline void to_json(nlohmann::json& j, const VerifySummary& v) {
    j = nlohmann::json{{"filesChecked", v.FilesChecked}, {"filesRepaired", v.FilesRepaired}, {"bytesFetched", v.BytesFetched}};
}

// The two versions differ in type: the latest is a number and the current one a text, and they
// reach the page that way, so a strict comparison of the two there never matches.
struct LauncherUpdateInfo {
    bool Available = false;
    std::int64_t LatestVersion = 0;
    std::string CurrentVersion;
};

inline void to_json(nlohmann::json& j, const LauncherUpdateInfo& l) {
    j = nlohmann::json{{"available", l.Available}, {"latestVersion", l.LatestVersion}, {"currentVersion", l.CurrentVersion}};
}

}  // namespace app
