#include "updater/extract.hpp"

#include <optional>

#include "updater/beneath.hpp"
#include "updater/install_lock.hpp"
#include "updater/install_transaction.hpp"

namespace updater {
namespace {

core::Status extractInto(std::stop_token stop, const std::string& archivePath, const std::string& destination,
                         const ProgressCallback& onProgress, std::optional<unsigned> threads) {
    auto root = InstallRoot::open(destination, true);
    if (!root) return core::fail(root.error());
    auto held = InstallLock::take(*root);
    if (!held) return core::fail(held.error());
    InstallHooks hooks;
    hooks.onProgress = onProgress;
    if (auto completed = rollForward(*root, hooks); !completed) return completed;
    // The record keeps the version of whoever installs; unpacking alone names none.
    const auto installed = readInstallRecord(*root);
    ArchiveBuild build;
    if (installed) build.version = installed->version;
    return installArchive(stop, *root, archivePath, build, hooks, nullptr, threads);
}

}  // namespace

core::Status extractWithThreads(std::stop_token stop, const std::string& archivePath, const std::string& destination,
                                const ProgressCallback& onProgress, unsigned threads) {
    return extractInto(stop, archivePath, destination, onProgress, threads);
}

core::Status Extract(std::stop_token stop, const std::string& archivePath, const std::string& destination,
                     const ProgressCallback& onProgress) {
    return extractInto(stop, archivePath, destination, onProgress, std::nullopt);
}

}  // namespace updater
