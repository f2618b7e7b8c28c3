#include "index_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "archive/build_index.hpp"
#include "archive/sha256.hpp"
#include "build_store.hpp"
#include "durable_file.hpp"

namespace distserver {
namespace fs = std::filesystem;

namespace {

std::string sha256Hex(const std::string& bytes) {
    archive::Sha256 digest;
    digest.update(std::span<const char>(bytes.data(), bytes.size()));
    return digest.finishHex();
}

core::Error fileError(const std::string& context, int err = errno) {
    return core::Error(context + ": " + std::strerror(err));
}

}  // namespace

core::Result<std::string> writeIndexFile(const fs::path& archivePath, const fs::path& dir, const Build& build) {
    auto index = archive::computeIndex(archivePath.string(), build.version, build.platform, build.sha256);
    if (!index) return std::string();
    const std::string bytes = archive::serializeIndex(*index);
    std::string digest = sha256Hex(bytes);
    // Written beside its final name and renamed, so that a reader or a crash
    // never sees half an index.
    if (auto st = writeFileSynced(dir / (digest + ".index.json"), bytes); !st) return std::unexpected(st.error());
    return digest;
}

core::Result<std::string> indexFileDigest(const fs::path& path) {
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::unexpected(fileError("open " + path.string()));
    archive::Sha256 digest;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(fileError("read " + path.string()));
        if (n == 0) break;
        digest.update(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
    }
    return digest.finishHex();
}

}  // namespace distserver
