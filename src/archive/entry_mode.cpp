/*
 * Maps the attributes by the system that wrote the entry: Unix and macOS give a real mode, the FAT
 * family only DOS flags from which one is made up. For other systems the permissions stay 0.
 */
#include "archive/entry_mode.hpp"

#include <sys/stat.h>

namespace archive {

namespace {

constexpr std::uint8_t kSystemFat = 0;
constexpr std::uint8_t kSystemUnix = 3;
constexpr std::uint8_t kSystemNtfs = 11;
constexpr std::uint8_t kSystemVfat = 14;
constexpr std::uint8_t kSystemMacOS = 19;

constexpr std::uint32_t kDosReadOnly = 0x01;
constexpr std::uint32_t kDosDirectory = 0x10;

}  // namespace

EntryMode entryMode(std::uint8_t system, std::uint32_t externalAttributes, std::string_view name) {
    EntryMode mode;
    switch (system) {
    case kSystemUnix:
    case kSystemMacOS: {
        // The upper half holds the Unix mode: 0x81ED0000 gives 0100755, a regular file with
        // permissions 0755.
        std::uint32_t unixMode = externalAttributes >> 16;
        mode.permissions = unixMode & (0777 | S_ISUID | S_ISGID | S_ISVTX);
        mode.directory = (unixMode & S_IFMT) == S_IFDIR;
        break;
    }
    case kSystemFat:
    case kSystemNtfs:
    case kSystemVfat:
        if (externalAttributes & kDosDirectory) {
            mode.directory = true;
            mode.permissions = 0777;
        } else {
            mode.permissions = 0666;
        }
        // Clears the write bits: a read-only file goes from 0666 to 0444.
        if (externalAttributes & kDosReadOnly) mode.permissions &= ~0222u;
        break;
    default:
        break;
    }
    if (name.ends_with('/')) mode.directory = true;
    return mode;
}

}  // namespace archive
