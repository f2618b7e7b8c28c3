#include "index_file.hpp"

#include <vector>

#include "archive/build_index.hpp"
#include "crypto/file_digest.hpp"
#include "crypto/sha256.hpp"
#include "build_store.hpp"
#include "durable_file.hpp"

namespace distserver {
namespace fs = std::filesystem;

core::Result<std::string> writeIndexFile(const fs::path& archivePath, const fs::path& dir, const Build& build) {
    auto index = archive::computeIndex(archivePath.string(), build.version, build.platform, build.sha256);
    if (!index) return std::string();
    const std::string bytes = archive::serializeIndex(*index);
    std::string digest = crypto::sha256Hex(bytes);
    // Written beside its final name and renamed, so that a reader or a crash
    // never sees half an index.
    if (auto st = writeFileSynced(dir / (digest + ".index.json"), bytes); !st) return std::unexpected(st.error());
    return digest;
}

core::Result<std::string> indexFileDigest(const fs::path& path) { return crypto::hashFile(path.string()); }

}  // namespace distserver
