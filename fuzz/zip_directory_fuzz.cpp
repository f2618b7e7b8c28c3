// A zip archive's central directory and local headers, read from an
// in-memory file: every entry found must lie inside the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "archive/zip_directory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("zip", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
    if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    auto entries = archive::readCentralDirectory(fd, size);
    if (!entries) return 0;
    for (const auto& e : *entries)
        if (e.dataOffset > size || e.compressedSize > size - e.dataOffset) std::abort();
    return 0;
}
