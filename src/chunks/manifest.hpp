// A build's manifest: every file of the build with the chunks it is made of,
// and where each chunk's stored bytes lie in the packs. A launcher fetches it
// before every update, and a signed release statement signs its SHA-256, so
// its bytes are compact and one manifest has exactly one byte string.
//
// Byte layout (varint: LEB128 in its shortest form; zigzag: 0,-1,1,-2.. as
// 0,1,2,3..; digest: 32 raw bytes of SHA-256; text: varint length + bytes):
//
//   "TVBM"  format (1 byte, 2)  encoding (1 byte: 0 the body follows;
//           1 the body as one zstd frame that declares its size)
//   body:
//     text version, text platform
//     varint packs,  per pack:  digest (the pack's name), varint length
//     varint chunks, per chunk: digest, varint size,
//                               flags (1 byte: bits 0-1 codec, bit 2 a pack follows,
//                                      bit 3 a gap follows; the others 0)
//                               [varint pack]    when bit 2: the chunk's pack, which is
//                                                not the previous chunk's (0 before the first)
//                               [zigzag gap]     when bit 3: offset minus the end of the
//                                                previous chunk of that pack (0 before its first),
//                                                never 0
//                               [varint stored]  unless raw: a raw chunk stores `size` bytes
//     varint files,  per file:  text path, kind (1 byte: 0 file, 1 directory,
//                               2 symlink), varint mode; unless a directory:
//                               varint size, digest, varint runs, per run:
//                               zigzag (first chunk index minus the end of the
//                               previous run, of this file or one before; 0 at
//                               first), varint count (at least 1)
//
// The chunk table lists each chunk once, in the order the files first use
// them, so a file's chunk list is mostly one run; chunks lie mostly back to
// back in their pack, so a location mostly costs the flags byte. What is left
// per chunk is its name, its size and one byte. Packs come in the order the
// chunk table first uses them, files in byte order of their paths, and
// nothing is listed that nothing uses: one build has one manifest. A
// symbolic link's bytes are its target text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/chunk_codec.hpp"
#include "chunks/digest.hpp"
#include "core/error.hpp"

namespace chunks {

inline constexpr int kManifestFormat = 2;

// A manifest is at most this many bytes, stored and unpacked. At about 36
// bytes per distinct chunk that is 1.8 million chunks, nearly 30 GiB of
// distinct content at the 16 KiB average: well beyond a build of the game.
// A launcher reads the manifest before its digest can be checked against a
// signed statement, and holds it in memory, so a server cannot make it take
// more.
inline constexpr std::size_t kMaxManifestSize = 64u << 20;
// Chunk references of all files together. A file may use one chunk many
// times (a run of zeros), each time in a few bytes, so this bounds the
// memory of the parsed lists: no more than the manifest limit itself.
inline constexpr std::size_t kMaxChunkReferences = kMaxManifestSize / sizeof(std::uint32_t);
// Files, directories and links. A directory takes four bytes of a manifest
// and a hundred of memory once parsed: this keeps that under 128 MiB, with
// room for twenty times the files of any build of the game.
inline constexpr std::size_t kMaxManifestFiles = std::size_t{1} << 20;
// Version and platform texts.
inline constexpr std::size_t kMaxManifestTextLength = 1024;

enum class FileKind : std::uint8_t { File = 0, Directory = 1, Symlink = 2 };

struct PackRef {
    Digest name{};  // SHA-256 of the pack's bytes
    std::uint64_t length = 0;
    bool operator==(const PackRef&) const = default;
};

struct ChunkEntry {
    Digest sha256{};  // of the uncompressed bytes: the chunk's name
    std::uint32_t size = 0;
    Codec codec = Codec::Raw;
    std::uint32_t pack = 0;  // index into BuildManifest::packs
    std::uint64_t offset = 0;
    std::uint32_t storedSize = 0;  // equals size for a raw chunk
    bool operator==(const ChunkEntry&) const = default;
};

struct ManifestFile {
    std::string path;  // relative, '/'-separated, without "." or ".." parts
    FileKind kind = FileKind::File;
    std::uint32_t mode = 0;
    std::uint64_t size = 0;     // 0 for a directory
    Digest sha256{};            // of the whole file; all zero for a directory
    std::vector<std::uint32_t> chunks;  // indices into BuildManifest::chunks, in file order
    bool operator==(const ManifestFile&) const = default;
};

struct BuildManifest {
    std::string version, platform;
    std::vector<PackRef> packs;
    std::vector<ChunkEntry> chunks;
    std::vector<ManifestFile> files;
    bool operator==(const BuildManifest&) const = default;
};

enum class ManifestEncoding { Plain, Zstd };

// Every rule parseManifest applies to what it read, for a manifest made in
// memory: serializeManifest refuses what a launcher would refuse.
core::Status checkManifest(const BuildManifest& manifest);

core::Result<std::string> serializeManifest(const BuildManifest& manifest,
                                            ManifestEncoding encoding = ManifestEncoding::Zstd);
core::Result<BuildManifest> parseManifest(std::string_view bytes);

// Whether `path` may name a file of a build: what the build index allows
// (not empty, at most 65535 bytes, no NUL) and UTF-8, relative, without
// empty, "." or ".." parts. The reason when it may not.
core::Status checkManifestPath(std::string_view path);

// Puts a manifest together from files that name their chunks by digest, in
// any order: files sorted by path, the chunk table in order of first use,
// packs in order of first use, nothing listed that no file uses.
class ManifestBuilder {
public:
    ManifestBuilder(std::string version, std::string platform);

    struct Location {
        Digest pack{};
        std::uint64_t packLength = 0;
        std::uint64_t offset = 0;
        std::uint32_t storedSize = 0;
        Codec codec = Codec::Raw;
    };
    // Where the chunk named `sha256` of `size` bytes is stored. The first
    // location given for a chunk is the one kept.
    void locate(const Digest& sha256, std::uint32_t size, const Location& where);
    void addFile(std::string path, FileKind kind, std::uint32_t mode, std::uint64_t size, const Digest& sha256,
                 std::vector<Digest> chunks);

    // Fails for a chunk without a location or named with two sizes, and for
    // anything checkManifest refuses.
    core::Result<BuildManifest> build() const;

private:
    struct Located {
        std::uint32_t size;
        Location where;
    };
    struct PendingFile {
        ManifestFile file;
        std::vector<Digest> chunks;
    };
    std::string version_, platform_;
    std::map<Digest, Located> chunks_;
    std::vector<PendingFile> files_;
    std::string conflict_;  // the first chunk named with two sizes, as an error text
};

}  // namespace chunks
