#include "updater/chunk_path.hpp"

#include "updater/digest.hpp"

namespace updater {

bool takesChunkPath(const LatestInfo& build, bool releaseChecked) {
    if (build.ManifestSHA256.empty()) return false;
    return !releaseChecked || sameDigest(build.IndexSHA256, build.ManifestSHA256);
}

}  // namespace updater
