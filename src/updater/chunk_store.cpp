#include "updater/chunk_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "updater/install_layout.hpp"

namespace updater {

core::Result<FetchedChunks> FetchedChunks::open(const InstallRoot& root, bool create) {
    auto dir = root.openDirectory(std::string(kDownloadDir) + "/chunks", create);
    if (!dir) {
        if (create) return core::fail(dir.error());
        return none();
    }
    return FetchedChunks(std::move(*dir));
}

bool FetchedChunks::holds(const chunks::Digest& digest) const {
    if (!dir_) return false;
    struct stat st {};
    return ::fstatat(dir_.get(), crypto::toHex(digest).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

core::Status FetchedChunks::put(const chunks::Digest& digest, std::span<const std::uint8_t> bytes) const {
    const std::string name = crypto::toHex(digest);
    const std::string part = name + ".part";
    FileDescriptor fd(::openat(dir_.get(), part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return core::fail(systemError("open", part));
    std::size_t accepted = 0;
    const std::span<const char> chars(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto written = writeAll(fd.get(), chars, part, accepted); !written) {
        ::unlinkat(dir_.get(), part.c_str(), 0);
        return written;
    }
    fd.reset();
    // Not synced: a chunk cut short by a power loss fails its check when it
    // is read and is fetched again.
    if (::renameat(dir_.get(), part.c_str(), dir_.get(), name.c_str()) != 0) {
        auto error = systemError("rename", part);
        ::unlinkat(dir_.get(), part.c_str(), 0);
        return core::fail(error);
    }
    return {};
}

void FetchedChunks::remove(const chunks::Digest& digest) const {
    if (dir_) ::unlinkat(dir_.get(), crypto::toHex(digest).c_str(), 0);
}

bool FetchedChunks::read(const chunks::Digest& digest, std::uint32_t size, std::vector<std::uint8_t>& out) const {
    if (!dir_) return false;
    const std::string name = crypto::toHex(digest);
    FileDescriptor fd(::openat(dir_.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    struct stat st {};
    out.resize(size);
    if (::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size && readAt(fd.get(), 0, out) &&
        crypto::sha256(out) == digest)
        return true;
    ::unlinkat(dir_.get(), name.c_str(), 0);
    return false;
}

}  // namespace updater
