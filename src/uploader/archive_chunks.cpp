#include "uploader/archive_chunks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "archive/entry_decoder.hpp"
#include "core/system_error.hpp"

namespace uploader {
namespace {

class OpenArchive {
public:
    static core::Result<OpenArchive> open(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return core::fail(core::systemError("open", path, errno));
        OpenArchive archive(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return core::fail(core::systemError("stat", path, errno));
        archive.size = static_cast<std::uint64_t>(st.st_size);
        return archive;
    }
    OpenArchive(OpenArchive&& other) noexcept : fd(std::exchange(other.fd, -1)), size(other.size) {}
    OpenArchive& operator=(OpenArchive&&) = delete;
    ~OpenArchive() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
    std::uint64_t size = 0;

private:
    explicit OpenArchive(int descriptor) : fd(descriptor) {}
};

// Inflates one entry and passes its bytes to `out` in order.
core::Status readEntry(int fd, const std::string& path, const archive::ArchiveEntry& entry,
                       archive::EntryDecoder& decoder, std::vector<unsigned char>& buffer,
                       const archive::EntryDecoder::Output& out, std::stop_token stop) {
    decoder.reset(entry.method, entry.size, entry.crc32);
    std::uint64_t at = entry.dataOffset;
    const std::uint64_t end = entry.dataOffset + entry.compressedSize;
    while (at < end) {
        if (stop.stop_requested()) return core::fail(core::canceled());
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, buffer.size()));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return core::fail(core::systemError("read", path, errno));
        if (n == 0) return core::fail("unexpected end of data");
        if (auto s = decoder.feed(std::span<const unsigned char>(buffer.data(), static_cast<std::size_t>(n)), out); !s)
            return s;
        at += static_cast<std::uint64_t>(n);
    }
    return decoder.finish();
}

chunks::FileKind kindOf(archive::EntryKind kind) {
    switch (kind) {
    case archive::EntryKind::Directory:
        return chunks::FileKind::Directory;
    case archive::EntryKind::Symlink:
        return chunks::FileKind::Symlink;
    case archive::EntryKind::File:
        break;
    }
    return chunks::FileKind::File;
}

core::Error entryError(const std::string& name, core::Error cause) {
    return core::Error::wrap("\"" + name + "\"", std::move(cause));
}

}  // namespace

core::Result<ArchiveChunks> chunkArchive(const std::string& path, std::stop_token stop) {
    auto archive = OpenArchive::open(path);
    if (!archive) return std::unexpected(archive.error());
#ifdef POSIX_FADV_SEQUENTIAL  // macOS has no read-ahead advice
    ::posix_fadvise(archive->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    auto listed = archive::readCentralDirectory(archive->fd, archive->size);
    if (!listed) return std::unexpected(listed.error());

    ArchiveChunks out;
    out.files.reserve(listed->size());
    archive::EntryDecoder decoder;
    chunks::Chunker chunker;
    std::vector<unsigned char> buffer(1 << 20);
    for (archive::ArchiveEntry& entry : *listed) {
        ChunkedFile file;
        file.kind = kindOf(entry.kind);
        file.mode = entry.mode;
        file.path = entry.name;
        // A zip names a directory with a trailing "/"; the manifest by its path.
        if (file.kind == chunks::FileKind::Directory)
            while (file.path.size() > 1 && file.path.back() == '/') file.path.pop_back();
        if (auto ok = chunks::checkManifestPath(file.path); !ok)
            return core::fail(entryError(entry.name, core::Error("the name " + ok.error().message())));

        if (file.kind != chunks::FileKind::Directory) {
            crypto::Sha256 whole;
            const chunks::ChunkSink keep = [&](const chunks::ChunkRef& ref, std::span<const std::uint8_t>) -> core::Status {
                file.chunks.push_back(ref);
                return {};
            };
            const archive::EntryDecoder::Output feed = [&](std::span<const unsigned char> piece) -> core::Status {
                whole.update(piece);
                return chunker.feed(piece, keep);
            };
            if (auto s = readEntry(archive->fd, path, entry, decoder, buffer, feed, stop); !s)
                return core::fail(entryError(entry.name, s.error()));
            if (auto s = chunker.finish(keep); !s) return core::fail(entryError(entry.name, s.error()));
            if (file.kind == chunks::FileKind::Symlink && entry.size == 0)
                return core::fail(entryError(entry.name, core::Error("is a symbolic link without a target")));
            file.size = entry.size;
            file.sha256 = whole.finish();
            out.bytes += file.size;
        }
        file.entry = std::move(entry);
        out.files.push_back(std::move(file));
    }
    std::stable_sort(out.files.begin(), out.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    for (std::size_t i = 1; i < out.files.size(); ++i)
        if (out.files[i].path == out.files[i - 1].path)
            return core::fail(entryError(out.files[i].path, core::Error("is in the archive twice")));
    return out;
}

core::Status rereadChunks(const std::string& path, const ChunkedFile& file, const chunks::ChunkSink& sink,
                          std::stop_token stop) {
    auto archive = OpenArchive::open(path);
    if (!archive) return std::unexpected(archive.error());
    archive::EntryDecoder decoder;
    chunks::Chunker chunker;
    std::vector<unsigned char> buffer(1 << 20);
    std::size_t next = 0;
    const chunks::ChunkSink check = [&](const chunks::ChunkRef& ref, std::span<const std::uint8_t> bytes) -> core::Status {
        if (next >= file.chunks.size() || file.chunks[next] != ref)
            return core::fail(path + " changed while it was published");
        ++next;
        return sink(ref, bytes);
    };
    const archive::EntryDecoder::Output feed = [&](std::span<const unsigned char> piece) {
        return chunker.feed(piece, check);
    };
    if (auto s = readEntry(archive->fd, path, file.entry, decoder, buffer, feed, stop); !s)
        return core::fail(entryError(file.entry.name, s.error()));
    if (auto s = chunker.finish(check); !s) return s;
    if (next != file.chunks.size()) return core::fail(path + " changed while it was published");
    return {};
}

}  // namespace uploader
