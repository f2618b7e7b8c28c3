// Where the launcher keeps its own files inside the install directory. Both
// folders are hidden and never hold any part of a build.
#pragma once

#include <string_view>

namespace updater {

// Partial and staged archives of the full-archive download.
inline constexpr std::string_view kDownloadDir = ".download";
// The installed build's record, the commit journal and the staging tree.
inline constexpr std::string_view kLauncherDir = ".tarvine";
inline constexpr std::string_view kRecordFile = "record.json";
inline constexpr std::string_view kJournalFile = "journal.json";
inline constexpr std::string_view kStagingDir = "staging";
// Held by the launcher that is writing in the install directory.
inline constexpr std::string_view kLockFile = "lock";

// Whether the first component of a relative path is one of the launcher's own folders.
inline bool isReservedName(std::string_view relative) {
    std::string_view first = relative.substr(0, relative.find('/'));
    // Letter case folded: on a case-insensitive volume ".Tarvine" is ".tarvine".
    auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
            if (x != b[i]) return false;
        }
        return true;
    };
    return same(first, kDownloadDir) || same(first, kLauncherDir);
}

}  // namespace updater
