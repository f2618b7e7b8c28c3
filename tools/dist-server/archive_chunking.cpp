#include "archive_chunking.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include "archive/entry_decoder.hpp"
#include "archive/zip_directory.hpp"
#include "chunks/chunk_codec.hpp"
#include "chunks/chunker.hpp"
#include "chunks/pack.hpp"
#include "core/system_error.hpp"

namespace distserver {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBuffer = 1 << 20;

struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// A chunk written to the new pack, whose name is known only once it is finished.
struct NewChunk {
    std::uint64_t offset;
    std::uint32_t storedSize;
    std::uint32_t size;
    chunks::Codec codec;
};

struct PendingFile {
    chunks::FileKind kind;
    std::uint32_t mode;
    std::uint64_t size;
    chunks::Digest sha256;
    std::vector<chunks::Digest> chunks;
};

}  // namespace

std::optional<std::string> buildPathOf(std::string_view name) {
    std::string path;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        std::size_t end = name.find('/', pos);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        if (!path.empty()) path.push_back('/');
        path.append(part);
    }
    return path;
}

core::Result<std::optional<ChunkedArchive>> chunkArchive(const fs::path& archive, const std::string& version,
                                                         const std::string& platform, const ChunkCatalogue& catalogue,
                                                         const fs::path& packDir, std::stop_token stop) {
    const std::optional<ChunkedArchive> unreadable;
    FileDescriptor file{::open(archive.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return core::fail(core::systemError("open", archive.string(), errno));
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return core::fail(core::systemError("stat", archive.string(), errno));
#ifdef POSIX_FADV_SEQUENTIAL  // macOS has no read-ahead advice
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    auto entries = archive::readCentralDirectory(file.fd, static_cast<std::uint64_t>(info.st_size));
    if (!entries) return unreadable;

    auto writer = chunks::PackWriter::create(packDir.string());
    if (!writer) return core::fail(writer.error());
    chunks::ChunkEncoder encoder;
    chunks::Chunker chunker;
    archive::EntryDecoder decoder;
    std::vector<unsigned char> buffer(kReadBuffer);
    std::map<chunks::Digest, NewChunk> written;  // this publish's own chunks, stored once
    std::map<chunks::Digest, ChunkLocation> known;  // chunks the catalogue had, as it gave them
    std::map<std::string, PendingFile> files;  // by path: the last entry of a name wins
    // Errors of the pack are the server's; anything else read from the
    // archive only means it is not a build that can be chunked.
    std::optional<core::Error> packError;

    for (const archive::ArchiveEntry& entry : *entries) {
        if (stop.stop_requested()) return core::fail(core::canceled());
        const auto path = buildPathOf(entry.name);
        if (!path || (!path->empty() && !chunks::checkManifestPath(*path))) return unreadable;
        if (path->empty()) continue;  // the build's own top directory
        if (entry.kind == archive::EntryKind::Directory) {
            files[*path] = PendingFile{chunks::FileKind::Directory, entry.mode, 0, {}, {}};
            continue;
        }
        PendingFile pending{entry.kind == archive::EntryKind::Symlink ? chunks::FileKind::Symlink : chunks::FileKind::File,
                            entry.mode, entry.size, {}, {}};
        crypto::Sha256 whole;
        const chunks::ChunkSink store = [&](const chunks::ChunkRef& ref,
                                            std::span<const std::uint8_t> bytes) -> core::Status {
            pending.chunks.push_back(ref.sha256);
            if (written.contains(ref.sha256) || known.contains(ref.sha256)) return {};
            if (auto location = catalogue.find(ref.sha256); location && location->size == ref.length) {
                known.emplace(ref.sha256, *location);
                return {};
            }
            const chunks::StoredChunk stored = encoder.encode(bytes);
            auto offset = (*writer)->append(stored.bytes);
            if (!offset) {
                packError = offset.error();
                return core::fail(offset.error());
            }
            written.emplace(ref.sha256, NewChunk{*offset, static_cast<std::uint32_t>(stored.bytes.size()), ref.length,
                                                 stored.codec});
            return {};
        };
        const archive::EntryDecoder::Output out = [&](std::span<const unsigned char> piece) -> core::Status {
            const std::span<const std::uint8_t> bytes(piece.data(), piece.size());
            whole.update(bytes);
            return chunker.feed(bytes, store);
        };
        decoder.reset(entry.method, entry.size, entry.crc32);
        for (std::uint64_t at = entry.dataOffset, end = entry.dataOffset + entry.compressedSize; at < end;) {
            if (stop.stop_requested()) return core::fail(core::canceled());
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, buffer.size()));
            const ssize_t n = ::pread(file.fd, buffer.data(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return core::fail(core::systemError("read", archive.string(), errno));
            if (n == 0) return unreadable;
            if (auto fed = decoder.feed(std::span<const unsigned char>(buffer.data(), static_cast<std::size_t>(n)), out);
                !fed) {
                if (packError) return core::fail(*packError);
                return unreadable;
            }
            at += static_cast<std::uint64_t>(n);
        }
        if (!decoder.finish()) return unreadable;
        if (auto last = chunker.finish(store); !last) return core::fail(last.error());
        pending.sha256 = whole.finish();
        files[*path] = std::move(pending);
    }

    chunks::ManifestBuilder builder(version, platform);
    if (!written.empty()) {
        auto pack = (*writer)->finish();
        if (!pack) return core::fail(pack.error());
        for (const auto& [digest, c] : written)
            builder.locate(digest, c.size,
                           {.pack = pack->name, .packLength = pack->length, .offset = c.offset,
                            .storedSize = c.storedSize, .codec = c.codec});
    }
    for (const auto& [digest, l] : known)
        builder.locate(digest, l.size,
                       {.pack = l.pack, .packLength = l.packLength, .offset = l.offset, .storedSize = l.storedSize,
                        .codec = l.codec});
    for (auto& [path, f] : files) builder.addFile(path, f.kind, f.mode, f.size, f.sha256, std::move(f.chunks));
    auto manifest = builder.build();
    if (!manifest) return unreadable;
    auto bytes = chunks::serializeManifest(*manifest);
    if (!bytes) return unreadable;
    ChunkedArchive chunked{std::move(*manifest), std::move(*bytes), {}};
    chunked.digest = crypto::sha256(chunked.bytes);
    return std::optional<ChunkedArchive>(std::move(chunked));
}

}  // namespace distserver
