#include "updater/held_manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "chunks/digest.hpp"
#include "chunks/manifest.hpp"
#include "updater/install_layout.hpp"
#include "updater/install_record.hpp"

namespace updater {

namespace {

constexpr std::string_view kSuffix = ".manifest";

std::string fileName(const std::string& sha256) { return sha256 + std::string(kSuffix); }

// A held manifest's name, or the temporary file of one being written.
bool isHeldName(std::string_view name) {
    if (name.ends_with(".tmp")) name.remove_suffix(4);
    return name.size() == 64 + kSuffix.size() && name.ends_with(kSuffix) &&
           crypto::sha256FromHex(name.substr(0, 64)).has_value();
}

}  // namespace

core::Status holdManifest(const InstallRoot& root, const std::string& sha256, std::string_view bytes) {
    if (!crypto::sha256FromHex(sha256)) return core::fail("invalid manifest digest \"" + sha256 + "\"");
    auto dir = root.openDirectory(kLauncherDir, true);
    if (!dir) return core::fail(dir.error());
    const std::string name = fileName(sha256);
    return replaceFileAt(dir->get(), name, bytes, root.display(std::string(kLauncherDir) + "/" + name));
}

std::optional<std::string> heldManifest(const InstallRoot& root, const std::string& sha256) {
    if (!crypto::sha256FromHex(sha256)) return std::nullopt;
    auto dir = root.openDirectory(kLauncherDir, false);
    if (!dir) return std::nullopt;
    auto bytes = readFileAt(dir->get(), fileName(sha256), chunks::kMaxManifestSize);
    if (!bytes || crypto::toHex(crypto::sha256(*bytes)) != sha256) return std::nullopt;
    return std::move(*bytes);
}

void dropManifestsBut(const InstallRoot& root, std::string_view keep) {
    auto dir = root.openDirectory(kLauncherDir, false);
    if (!dir) return;
    const int copy = ::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return;
    }
    std::vector<std::string> gone;
    while (dirent* e = ::readdir(listing)) {
        const std::string_view name = e->d_name;
        if (isHeldName(name) && (keep.empty() || name != fileName(std::string(keep)))) gone.emplace_back(name);
    }
    ::closedir(listing);
    for (const std::string& name : gone) ::unlinkat(dir->get(), name.c_str(), 0);
}

}  // namespace updater
