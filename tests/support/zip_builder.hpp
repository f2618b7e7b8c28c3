// Builds real zip archives for tests, through libzip.
//
//   ZipBuilder zip;
//   zip.directory("Game.app/");
//   zip.unixFile("Game.app/Contents/MacOS/Game", "#!/bin/sh\n", 0755);
//   zip.file("readme.txt", "hello", ZipMethod::Store);
//   zip.fatFile("ro.txt", "x", kFatReadOnly);
//   zip.symlink("link", "../../etc/passwd");
//   zip.file("bad.bin", "data").corruptCrc = true;
//   zip.write(dir / "build.zip");              // throws std::runtime_error on failure
//
// Every helper returns the entry it added, so a test can adjust any field
// (method, creating system, external attributes, patched header fields)
// before write(). Names are stored byte for byte, so "../x" and "/abs" are
// possible. Entries are written in the order they were added; that is the
// central-directory order readers see.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace testing_support {

// The "version made by" system byte.
inline constexpr std::uint8_t kSystemFat = 0;
inline constexpr std::uint8_t kSystemUnix = 3;
inline constexpr std::uint8_t kSystemNtfs = 11;
inline constexpr std::uint8_t kSystemVfat = 14;
inline constexpr std::uint8_t kSystemMacOS = 19;

// MS-DOS attribute bits in the low byte of the external attributes.
inline constexpr std::uint32_t kFatReadOnly = 0x01;
inline constexpr std::uint32_t kFatDirectory = 0x10;

enum class ZipMethod {
    Store,
    Deflate,
    Bzip2,  // a method libzip can write but the launcher refuses to read
};

// Contents produced on demand, for entries too large to hold in memory:
// fill(offset, out, n) writes bytes [offset, offset + n) of the entry.
struct GeneratedContent {
    std::uint64_t size = 0;
    std::function<void(std::uint64_t offset, char* out, std::size_t n)> fill;
};

struct ZipEntry {
    std::string name;
    std::string data;
    std::optional<GeneratedContent> generated;  // used instead of `data` when set
    bool directory = false;                     // added as a directory entry (no contents)
    ZipMethod method = ZipMethod::Deflate;
    int level = 0;                              // compression level; 0 is libzip's default

    // Creating system and external attributes; unset leaves libzip's choice
    // (Unix, 0100666 for files and 040777 for directories).
    std::optional<std::uint8_t> system;
    std::optional<std::uint32_t> externalAttributes;

    // Damage applied to both the local and the central header after libzip
    // has written the archive.
    std::optional<std::uint16_t> patchedMethod;  // e.g. 77: a method no reader knows (99 means AES)
    bool corruptCrc = false;                      // stored CRC-32 with its bits flipped
    std::optional<std::uint32_t> patchedCrc;     // stored CRC-32 replaced (0: "none given")
    std::optional<std::uint32_t> patchedSize;    // stored uncompressed size replaced
    std::optional<std::uint32_t> patchedCompressedSize;  // e.g. smaller: the data is cut short
};

class ZipBuilder {
public:
    ZipEntry& add(ZipEntry entry);

    // A file with libzip's default attributes.
    ZipEntry& file(const std::string& name, std::string data, ZipMethod method = ZipMethod::Deflate);
    // A file made on Unix: `mode` is the full st_mode (a missing type means regular file).
    ZipEntry& unixFile(const std::string& name, std::string data, std::uint32_t mode);
    // A file made on an MS-DOS family system (FAT by default) with the given attribute bits.
    ZipEntry& fatFile(const std::string& name, std::string data, std::uint32_t attributes,
                      std::uint8_t system = kSystemFat);
    // A directory entry; libzip adds the trailing "/" when missing.
    ZipEntry& directory(const std::string& name);
    // A Unix symbolic link: mode 0120777, contents are the target text.
    ZipEntry& symlink(const std::string& name, const std::string& target);
    // A large file whose contents come from `content.fill`.
    ZipEntry& generated(const std::string& name, GeneratedContent content, ZipMethod method = ZipMethod::Deflate);

    // Writes the archive, replacing any file at `path`.
    void write(const std::filesystem::path& path) const;

    const std::deque<ZipEntry>& entries() const { return entries_; }

private:
    std::deque<ZipEntry> entries_;  // deque: references returned by add() stay valid
};

}  // namespace testing_support
