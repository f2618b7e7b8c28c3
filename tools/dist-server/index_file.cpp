#include "index_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "archive/build_index.hpp"
#include "crypto/file_digest.hpp"
#include "crypto/sha256.hpp"
#include "build_store.hpp"

namespace distserver {
namespace fs = std::filesystem;

namespace {

core::Error fileError(const std::string& context, int err = errno) {
    return core::Error(context + ": " + std::strerror(err));
}

// Written beside its final name and renamed, so that a reader or a crash
// never sees half an index.
core::Status writeSynced(const fs::path& target, const std::string& bytes) {
    const fs::path temporary = target.string() + ".tmp";
    FileHandle file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file) return std::unexpected(fileError("write " + temporary.string()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto error = fileError("write " + temporary.string());
            ::unlink(temporary.c_str());
            return std::unexpected(error);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(file.get()) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
        auto error = fileError("store " + target.string());
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    }
    return {};
}

}  // namespace

core::Result<std::string> writeIndexFile(const fs::path& archivePath, const fs::path& dir, const Build& build) {
    auto index = archive::computeIndex(archivePath.string(), build.version, build.platform, build.sha256);
    if (!index) return std::string();
    const std::string bytes = archive::serializeIndex(*index);
    std::string digest = crypto::sha256Hex(bytes);
    if (auto st = writeSynced(dir / (digest + ".index.json"), bytes); !st) return std::unexpected(st.error());
    return digest;
}

core::Result<std::string> indexFileDigest(const fs::path& path) { return crypto::hashFile(path.string()); }

}  // namespace distserver
