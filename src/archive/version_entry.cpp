/*
 * Opens an archive, lists its entries and decodes just the one that holds the version text,
 * entirely in memory. Each failure on the way, from opening the file to a CRC mismatch, ends as
 * empty text, so callers cannot tell a missing version from an unreadable one.
 */
#include "archive/version_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "archive/entry_decoder.hpp"
#include "archive/zip_directory.hpp"
#include "core/white_space.hpp"

namespace archive {
namespace {

// A version is a short text; anything larger is not one, and reading it whole
// would let a hostile entry take the memory.
constexpr std::uint64_t kMaxVersionBytes = 1 << 20;

// The part after the last "/", trailing "/" ignored.
std::string_view baseName(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    // "app/Version.txt" gives "Version.txt", and a name without a slash is returned whole.
    const auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Owns the descriptor, so that each early return in versionInZip closes it. A failed open leaves
// -1, which the caller has to test for.
class OpenFile {
public:
    explicit OpenFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The entry's content, inflated and checked against its size and CRC-32.
std::optional<std::string> readEntry(int fd, const ArchiveEntry& entry) {
    if (entry.method != 0 && entry.method != 8) return std::nullopt;
    // Checking the declared size is enough to bound the text, because the decoder refuses output
    // beyond it.
    if (entry.size > kMaxVersionBytes) return std::nullopt;
    std::string text;
    EntryDecoder decoder;
    decoder.reset(entry.method, entry.size, entry.crc32);
    const auto collect = [&text](std::span<const unsigned char> piece) -> core::Status {
        text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
    };
    unsigned char buffer[64 * 1024];
    std::uint64_t offset = entry.dataOffset;
    std::uint64_t left = entry.compressedSize;
    // Reads the compressed range in pieces of at most 64 KiB. An entry with no compressed bytes
    // skips the loop and is judged by finish alone.
    while (left > 0) {
        const ssize_t n = ::pread(fd, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer)),
                                  static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // End of file counts as failure too: bytes of the entry are still due at this point.
        if (n <= 0) return std::nullopt;
        if (!decoder.feed(std::span(buffer, static_cast<std::size_t>(n)), collect)) return std::nullopt;
        offset += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
    }
    // Size and CRC are known only now, so the collected text must not be used before this passes.
    if (!decoder.finish()) return std::nullopt;
    return text;
}

}  // namespace

std::string versionInZip(const std::string& zipPath) {
    OpenFile file(zipPath);
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0) return {};
    auto entries = readCentralDirectory(file.get(), static_cast<std::uint64_t>(st.st_size));
    if (!entries) return {};
    for (const auto& entry : *entries) {
        if (baseName(entry.name) != "Version.txt" || entry.kind == EntryKind::Directory) continue;
        // The first candidate decides, readable or not.
        auto content = readEntry(file.get(), entry);
        return content ? core::trimSpace(*content) : std::string();
    }
    return {};
}

}  // namespace archive
