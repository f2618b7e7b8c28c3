// The record of the installed build, kept in the launcher's hidden folder of
// the install directory: what every installed file should be, so that the
// next update fetches only what changed, a commit removes only what an
// installation put there, and the files can be verified and repaired.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/digest.hpp"
#include "core/error.hpp"
#include "updater/beneath.hpp"

namespace updater {

// One chunk of an installed file: its bytes lie at the sum of the sizes before it.
struct RecordedChunk {
    chunks::Digest sha256{};
    std::uint32_t size = 0;
    bool operator==(const RecordedChunk&) const = default;
};

struct RecordedFile {
    std::string path;  // relative to the install directory, as the archive names it
    bool symlink = false;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;  // permission bits of a file
    std::string sha256;      // of the file's bytes, or of a link's target text
    // The chunks the file is made of, in order, when a build manifest named
    // them (or the launcher cut the file itself); empty otherwise. What the
    // next update plans with: a chunk held here is read, not fetched.
    std::vector<RecordedChunk> chunks;
};

struct InstallRecord {
    std::string version;
    std::string indexSha256;          // empty when the build had no index
    std::int64_t releaseSequence = 0;  // of the signed release statement; 0 when unsigned
    std::vector<RecordedFile> files;   // regular files and links, in archive order
    // The archive the build came in: what tells it apart from another build
    // published later under the same version text. Empty (and 0) in records
    // of earlier launchers, and for an archive that was never verified.
    std::string archiveSha256;
    std::int64_t archiveSize = 0;
    // The chunk manifest the build was installed from; empty otherwise.
    std::string manifestSha256;
};

// A file's chunk list as the record writes it: per chunk 64 hexadecimal
// digits of its digest and 8 of its size, back to back in one string.
std::string encodeChunkList(const std::vector<RecordedChunk>& chunks);
// Nothing for a text that is not such a list.
std::optional<std::vector<RecordedChunk>> decodeChunkList(std::string_view text);

std::string serializeRecord(const InstallRecord& record);
core::Result<InstallRecord> parseRecord(std::string_view json);

// The record of the installed build; nothing when there is none. A record
// that cannot be read counts as none, so the next installation simply
// fetches everything.
std::optional<InstallRecord> readInstallRecord(const InstallRoot& root);

// Replaces the record in one rename, after its bytes are on disk.
core::Status writeInstallRecord(const InstallRoot& root, const InstallRecord& record);

// Writes `bytes` to `dir`/`name` through a temporary file and a rename.
core::Status replaceFileAt(int dirfd, const std::string& name, std::string_view bytes, const std::string& displayPath);
// The whole file at `dir`/`name` (bounded by `limit`), never through a link.
core::Result<std::string> readFileAt(int dirfd, const std::string& name, std::size_t limit);

}  // namespace updater
