// The version text a build archive carries in a "Version.txt" entry, read
// through the archive's central directory without extracting anything else.
#pragma once

#include <string>

namespace archive {

// The first entry named "Version.txt" (in any folder) that is not a
// directory decides: its content with white space trimmed, or empty text when
// it cannot be read whole (another method, damaged, over 1 MiB). Empty text
// too when the file is no readable zip or holds no such entry.
std::string versionInZip(const std::string& zipPath);

}  // namespace archive
