// Where an upload's archive and version text come from: file dialogs, a linked
// version file of the game's project, and a "Version.txt" inside the archive.
// Every version source answers with a text, empty when it has nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "app/app.hpp"
#include "archive/version_entry.hpp"
#include "core/white_space.hpp"

namespace app {
namespace {

// A version is a short text; anything larger is not one, and reading it whole
// would let a wrong file (or a hostile archive entry) take the memory.
constexpr std::size_t kMaxVersionBytes = 1 << 20;

// ---- version file -------------------------------------------------------------

// Everything `read` delivers until it reports the end (0), or nothing on a
// failure (< 0) or once the text would pass the bound.
std::optional<std::string> readWhole(const std::function<std::int64_t(char*, std::size_t)>& read) {
    std::string text;
    char buffer[64 * 1024];
    while (true) {
        const std::int64_t n = read(buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        if (text.size() + static_cast<std::size_t>(n) > kMaxVersionBytes) return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}


// The whole file, or nothing when it cannot be read or is larger than the bound.
std::optional<std::string> readBounded(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto out = readWhole([fd](char* buffer, std::size_t size) -> std::int64_t {
        ssize_t n;
        do n = ::read(fd, buffer, size);
        while (n < 0 && errno == EINTR);
        return n;
    });
    ::close(fd);
    return out;
}

}  // namespace

core::Result<std::string> App::SelectFile() {
    return ctx_->chooseFile(bridge::FileDialog{
        .title = "Select Build File", .filters = {{"ZIP Files", "*.zip"}}, .showHiddenFiles = false});
}

core::Result<std::string> App::SelectVersionFile() {
    auto chosen = ctx_->chooseFile(bridge::FileDialog{.title = "Select Version.txt from Unity project",
                                                     .filters = {{"Text Files", "*.txt"}},
                                                     .showHiddenFiles = false});
    if (!chosen) return core::fail(chosen.error());
    if (chosen->empty()) return std::string();
    (void)config_->update([&](config::LauncherConfig& c) { c.VersionFilePath = *chosen; });
    return *chosen;
}

std::string App::GetVersionFilePath() const { return config_->get().VersionFilePath; }

std::string App::ReadBuildVersion() const {
    const std::string path = config_->get().VersionFilePath;
    if (path.empty()) return {};
    auto content = readBounded(path);
    return content ? core::trimSpace(*content) : std::string();
}

std::string App::DetectVersionFromZip(const std::string& zipPath) const { return archive::versionInZip(zipPath); }

}  // namespace app
