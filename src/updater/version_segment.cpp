/*
 * Turns a version into one URL path segment: `..` becomes `%2E%2E`, while `1.2` goes through the
 * general escaping instead.
 */
#include "updater/version_segment.hpp"

#include "net/http_client.hpp"

namespace updater {

std::string versionSegment(const std::string& version) {
    if (!version.empty() && version.find_first_not_of('.') == std::string::npos) {
        std::string out;
        for (std::size_t i = 0; i < version.size(); ++i) out += "%2E";
        return out;
    }
    return net::escapePathSegment(version);
}

}  // namespace updater
