// A build archive as the installer unpacks it: any bytes, written to a file
// and extracted into a fresh directory. Whatever the entries' names, modes
// and links say, nothing may be written outside that directory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>

#include "updater/extract.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& sandbox() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "tarvine-fuzz-zip.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return fs::path(pattern);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path archive = sandbox() / "archive.zip";
    const fs::path destination = sandbox() / "install" / "game";
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    fs::create_directories(destination);
    (void)updater::Extract(std::stop_token(), archive.string(), destination.string(), [](const auto&) {});

    // Only the archive and the install tree may exist; the install directory
    // holds nothing but the destination.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sandbox(), ec))
        if (entry.path() != archive && entry.path() != sandbox() / "install") std::abort();
    for (const auto& entry : fs::directory_iterator(sandbox() / "install", ec))
        if (entry.path() != destination) std::abort();
    fs::remove_all(sandbox() / "install", ec);
    return 0;
}
