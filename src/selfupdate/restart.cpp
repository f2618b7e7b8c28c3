/*
 * Works out the restart command from the path text alone, without looking at the disk.
 */
#include "selfupdate/restart.hpp"

namespace selfupdate {

std::vector<std::string> restartCommand(const std::string& startedAs, const core::Result<std::string>& startupDirectory) {
    if (startedAs.empty()) return {};
    std::string path = startedAs;
    if (path.front() != '/') {
        if (!startupDirectory) return {};
        // "./launcher" started in "/opt" becomes "/opt/launcher".
        if (path.size() > 2 && path.starts_with("./")) path.erase(0, 2);
        path = *startupDirectory + "/" + path;
    }

    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        const std::string_view component(path.data() + begin, end - begin);
        // Searching from the left finds the outermost bundle: "/A/X.app/Contents/MacOS/x" gives
        // "/A/X.app".
        if (component.size() >= 4 && component.ends_with(".app")) return {"open", "-n", path.substr(0, end)};
        begin = end + 1;
    }
    return {path};
}

}  // namespace selfupdate
