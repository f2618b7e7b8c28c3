/*
 * Locates the central directory from the end of the file, loads it in one piece and turns its
 * headers into entries. findDirectory settles count, offset and size, taking them from the Zip64
 * record if there is one, and its bounds checks are what the later allocations rely on.
 * readCentralDirectory then walks the headers in memory, widens saturated fields with applyZip64,
 * and makes one small extra read per entry for the local header, since only that tells where the
 * data begins. The first fault found fails the whole listing.
 */
#include "archive/zip_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>

#include "archive/entry_mode.hpp"
#include "core/system_error.hpp"

namespace archive {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;

// Sizes of the fixed parts only; names, extra fields and comments follow them with lengths of
// their own.
constexpr std::uint64_t kEndSize = 22;
constexpr std::uint64_t kZip64LocatorSize = 20;
constexpr std::uint64_t kZip64EndSize = 56;
constexpr std::uint64_t kCentralSize = 46;
constexpr std::uint64_t kLocalSize = 30;
constexpr std::uint64_t kMaxComment = 0xffff;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

constexpr std::uint8_t kSystemUnix = 3;
constexpr std::uint8_t kSystemMacOS = 19;

core::Error damaged(const std::string& why) { return core::Error("invalid zip archive: " + why); }

// Zip numbers are little-endian, so the bytes 34 12 read as 0x1234. None of these readers checks
// bounds: the caller must know that the whole number lies inside the span.
std::uint16_t get16(std::span<const unsigned char> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t get32(std::span<const unsigned char> b, std::size_t at) {
    // The upper half is widened before the shift, as a 16-bit value would otherwise be promoted to
    // a signed int and could overflow it.
    return get16(b, at) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}
std::uint64_t get64(std::span<const unsigned char> b, std::size_t at) {
    return get32(b, at) | static_cast<std::uint64_t>(get32(b, at + 4)) << 32;
}

// Reads exactly `out.size()` bytes at `offset`; the caller has checked that
// they lie inside the file, so a short read means the file shrank.
core::Status readAt(int fd, std::span<unsigned char> out, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        // pread may return less than asked, so each round continues after the bytes already read.
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return core::fail(core::systemError("read", "zip archive", errno));
        if (n == 0) return core::fail(damaged("unexpected end of file"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Where the central directory lies and how many headers it claims. Once findDirectory returns it,
// offset plus size is within the file and count fits into size.
struct Directory {
    std::uint64_t count = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Finds the end-of-central-directory record (the last one whose comment
// reaches no further than the file does) and, when present, the Zip64 record
// it points to.
core::Result<Directory> findDirectory(int fd, std::uint64_t fileSize) {
    if (fileSize < kEndSize) return core::fail(damaged("no end of central directory"));
    // The record is 22 bytes and its comment at most 65535, so it must start within the last 65557
    // bytes.
    const std::uint64_t tailSize = std::min(fileSize, kEndSize + kMaxComment);
    const std::uint64_t tailStart = fileSize - tailSize;
    std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
    if (auto s = readAt(fd, tail, tailStart); !s) return core::fail(s.error());

    std::optional<std::size_t> end;
    // Scans backwards from the last place where a whole record fits. The decrement happens in the
    // test, so offset 0 is still tried: a 22-byte file starts at 1 and looks at 0.
    for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
        if (get32(tail, at) != kEndSignature) continue;
        // A signature may turn up by chance in other bytes; one whose comment length would run
        // past the end of the file is passed over and the search goes on.
        if (at + kEndSize + get16(tail, at + 20) > tail.size()) continue;
        end = at;
        break;
    }
    if (!end) return core::fail(damaged("no end of central directory"));
    const std::uint64_t endOffset = tailStart + *end;
    std::span<const unsigned char> record(tail.data() + *end, kEndSize);
    if (get16(record, 4) != 0 || get16(record, 6) != 0) return core::fail(damaged("split archives are not supported"));

    Directory dir;
    dir.count = get16(record, 10);
    dir.size = get32(record, 12);
    dir.offset = get32(record, 16);
    std::uint64_t directoryEnd = endOffset;

    // The Zip64 locator, when there is one, sits directly before the end record, so its signature
    // in those 20 bytes is what decides.
    if (endOffset >= kZip64LocatorSize) {
        unsigned char locator[kZip64LocatorSize];
        if (auto s = readAt(fd, locator, endOffset - kZip64LocatorSize); !s) return core::fail(s.error());
        if (get32(locator, 0) == kZip64LocatorSignature) {
            const std::uint64_t recordOffset = get64(locator, 8);
            if (get32(locator, 4) != 0 || get32(locator, 16) > 1)
                return core::fail(damaged("split archives are not supported"));
            // The full 56-byte record must end at or before the locator. The first test keeps the
            // subtraction in the second from wrapping.
            if (recordOffset > endOffset - kZip64LocatorSize ||
                endOffset - kZip64LocatorSize - recordOffset < kZip64EndSize)
                return core::fail(damaged("Zip64 end of central directory out of bounds"));
            unsigned char zip64[kZip64EndSize];
            if (auto s = readAt(fd, zip64, recordOffset); !s) return core::fail(s.error());
            if (get32(zip64, 0) != kZip64EndSignature) return core::fail(damaged("bad Zip64 end of central directory"));
            if (get32(zip64, 16) != 0 || get32(zip64, 20) != 0)
                return core::fail(damaged("split archives are not supported"));
            dir.count = get64(zip64, 32);
            dir.size = get64(zip64, 40);
            dir.offset = get64(zip64, 48);
            // The central directory now has to end before the Zip64 record, not merely before the
            // end record.
            directoryEnd = recordOffset;
        }
    }

    // Compared by subtraction, because offset plus size could overflow with 64-bit values from the
    // file.
    if (dir.offset > directoryEnd || dir.size > directoryEnd - dir.offset)
        return core::fail(damaged("central directory out of bounds"));
    // Each header takes at least 46 bytes, so a directory of 460 bytes can hold no more than 10.
    // This also bounds the memory reserved for the entries later.
    if (dir.count > dir.size / kCentralSize) return core::fail(damaged("entry count exceeds the central directory"));
    return dir;
}

// Replaces the 32-bit fields that are saturated with their Zip64 values, in
// the order the format lists them.
core::Status applyZip64(std::span<const unsigned char> extra, std::uint64_t& size, std::uint64_t& compressedSize,
                        std::uint64_t& localOffset) {
    std::size_t at = 0;
    // Extra data is a run of blocks, each with a 2-byte id, a 2-byte length and that many bytes.
    // Fewer than 4 bytes left over cannot start a block and are ignored.
    while (extra.size() - at >= 4) {
        const std::uint16_t id = get16(extra, at);
        const std::uint16_t length = get16(extra, at + 2);
        at += 4;
        if (length > extra.size() - at) return core::fail(damaged("extra field out of bounds"));
        if (id == kZip64ExtraId) {
            std::span<const unsigned char> field = extra.subspan(at, length);
            std::size_t used = 0;
            for (std::uint64_t* value : {&size, &compressedSize, &localOffset}) {
                // The block holds values only for the saturated fields, packed without gaps. If
                // just the local offset is 0xffffffff, the first 8 bytes are that offset and not
                // the size.
                if (*value != 0xffffffff) continue;
                if (field.size() - used < 8) return core::fail(damaged("Zip64 extra field too short"));
                *value = get64(field, used);
                used += 8;
            }
            return {};
        }
        at += length;
    }
    return {};
}

// The directory test comes first, so an entry whose name ends in "/" is a directory even if its
// Unix mode says symbolic link. The upper attribute half is read as a mode only for the systems
// that store one there.
EntryKind kindOf(std::uint8_t system, std::uint32_t externalAttributes, const EntryMode& mode) {
    if (mode.directory) return EntryKind::Directory;
    if ((system == kSystemUnix || system == kSystemMacOS) && ((externalAttributes >> 16) & S_IFMT) == S_IFLNK)
        return EntryKind::Symlink;
    return EntryKind::File;
}

}  // namespace

core::Result<std::vector<ArchiveEntry>> readCentralDirectory(int fd, std::uint64_t fileSize) {
    auto dir = findDirectory(fd, fileSize);
    if (!dir) return core::fail(dir.error());

    // Bounded by the file's size, which was checked above.
    std::vector<unsigned char> central(static_cast<std::size_t>(dir->size));
    if (auto s = readAt(fd, central, dir->offset); !s) return core::fail(s.error());

    std::vector<ArchiveEntry> entries;
    entries.reserve(static_cast<std::size_t>(dir->count));
    std::span<const unsigned char> rest(central);
    for (std::uint64_t i = 0; i < dir->count; ++i) {
        // The size is tested before the signature, since get32 must not read past a short
        // remainder.
        if (rest.size() < kCentralSize || get32(rest, 0) != kCentralSignature)
            return core::fail(damaged("bad central directory header"));
        const std::size_t nameLength = get16(rest, 28);
        const std::size_t extraLength = get16(rest, 30);
        const std::size_t commentLength = get16(rest, 32);
        const std::size_t headerSize = kCentralSize + nameLength + extraLength + commentLength;
        if (headerSize > rest.size()) return core::fail(damaged("central directory header out of bounds"));

        ArchiveEntry entry;
        entry.name.assign(reinterpret_cast<const char*>(rest.data() + kCentralSize), nameLength);
        // The upper byte names the system that made the entry, which decides how the attributes
        // are read.
        const auto system = static_cast<std::uint8_t>(get16(rest, 4) >> 8);
        const std::uint32_t attributes = get32(rest, 38);
        entry.method = get16(rest, 10);
        entry.crc32 = get32(rest, 16);
        entry.compressedSize = get32(rest, 20);
        entry.size = get32(rest, 24);
        // Kept in 64 bits, so that applyZip64 can replace it in place like the two sizes.
        std::uint64_t localOffset = get32(rest, 42);
        // Must run before the bounds checks below, which need the real values and not the
        // 0xffffffff markers.
        if (auto s = applyZip64(rest.subspan(kCentralSize + nameLength, extraLength), entry.size,
                                entry.compressedSize, localOffset);
            !s)
            return core::fail(core::Error::wrap("\"" + entry.name + "\"", s.error()));

        const EntryMode mode = entryMode(system, attributes, entry.name);
        entry.kind = kindOf(system, attributes, mode);
        entry.mode = entry.kind == EntryKind::Directory ? 0755 : (mode.permissions & 07777);

        // The data must lie between its local header and the central directory.
        if (localOffset > dir->offset || dir->offset - localOffset < kLocalSize)
            return core::fail(damaged("\"" + entry.name + "\": local header out of bounds"));
        unsigned char local[kLocalSize];
        if (auto s = readAt(fd, local, localOffset); !s) return core::fail(s.error());
        if (get32(local, 0) != kLocalSignature) return core::fail(damaged("\"" + entry.name + "\": bad local header"));
        // Uses the local header's own name and extra lengths, which may differ from the central
        // ones. A header at 100 with a 5-byte name and no extra field puts the data at 135. The
        // sum cannot overflow, as localOffset is already known to lie before the central
        // directory.
        entry.dataOffset = localOffset + kLocalSize + get16(local, 26) + get16(local, 28);
        if (entry.dataOffset > dir->offset || entry.compressedSize > dir->offset - entry.dataOffset)
            return core::fail(damaged("\"" + entry.name + "\": data out of bounds"));

        entries.push_back(std::move(entry));
        // Steps over the name, extra field and comment to the next header; headerSize was checked
        // against what is left.
        rest = rest.subspan(headerSize);
    }
    return entries;
}

// Opens the file, takes its size from fstat and hands both to the overload above. The result is
// held in a variable so that success and failure both pass the single close.
core::Result<std::vector<ArchiveEntry>> readCentralDirectory(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::fail(core::systemError("open", path, errno));
    struct stat st {};
    core::Result<std::vector<ArchiveEntry>> result;
    if (::fstat(fd, &st) != 0) {
        // The error is built before the close, which could change errno.
        result = core::fail(core::systemError("stat", path, errno));
    } else {
        result = readCentralDirectory(fd, static_cast<std::uint64_t>(st.st_size));
    }
    ::close(fd);
    return result;
}

}  // namespace archive
