// How a zip entry's external attributes become a file type and permission bits.
#pragma once

#include <cstdint>
#include <string_view>

namespace archive {

struct EntryMode {
    bool directory = false;
    // Permission bits (0777) plus set-user-ID, set-group-ID and sticky; only
    // meaningful for files, since directories are always made 0755.
    std::uint32_t permissions = 0;
};

// `system` is the upper byte of the entry's "version made by" field.
EntryMode entryMode(std::uint8_t system, std::uint32_t externalAttributes, std::string_view name);

}  // namespace archive
