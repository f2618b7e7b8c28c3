// Lists a zip archive's entries from its central directory, with the
// absolute offset of each entry's data, so that an entry can be read (or
// fetched as a byte range) without any other part of the archive.
//
// Every count, offset and length is checked against the file's size before it
// is used, so a damaged or hostile archive gives an error, never a read
// outside the file or an allocation sized by an unchecked number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace archive {

// Device, pipe and socket entries are listed as files: they are installed as
// regular files.
enum class EntryKind { File, Directory, Symlink };

struct ArchiveEntry {
    std::string name;  // raw name bytes as stored
    EntryKind kind = EntryKind::File;
    std::uint32_t mode = 0;  // permission bits (07777); 0755 for directories
    std::uint64_t size = 0;  // uncompressed
    std::uint32_t crc32 = 0;
    std::uint16_t method = 0;  // 0 stored, 8 deflated; others are listed but cannot be read
    std::uint64_t compressedSize = 0;
    std::uint64_t dataOffset = 0;  // absolute offset of the compressed data, after the local header
};

// Reads the central directory and every entry's local header through pread on
// `fd`, a file of `fileSize` bytes. Entries come in central-directory order.
core::Result<std::vector<ArchiveEntry>> readCentralDirectory(int fd, std::uint64_t fileSize);
core::Result<std::vector<ArchiveEntry>> readCentralDirectory(const std::string& path);

}  // namespace archive
