// Where an upload's archive and version text come from: file dialogs, a linked
// version file of the game's project, and a "Version.txt" inside the archive.
// Every version source answers with a text, empty when it has nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "app/app.hpp"
#include "archive/entry_mode.hpp"

namespace app {
namespace {

// A version is a short text; anything larger is not one, and reading it whole
// would let a wrong file (or a hostile archive entry) take the memory.
constexpr std::size_t kMaxVersionBytes = 1 << 20;

// ---- white space ------------------------------------------------------------

// Decodes one UTF-8 sequence of `text` starting at `i`; nothing when invalid.
std::optional<std::pair<char32_t, std::size_t>> decodeAt(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return std::pair<char32_t, std::size_t>(lead, 1);
    std::size_t length = 0;
    char32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, code = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, code = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, code = lead & 0x07;
    else return std::nullopt;
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
        return std::nullopt;
    return std::pair<char32_t, std::size_t>(code, length);
}

// Unicode's White_Space characters.
bool isSpace(char32_t c) {
    switch (c) {
        case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Leading and trailing white space removed; bytes that are not UTF-8 are not
// white space and stop the trimming.
std::string trimSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto rune = decodeAt(text, begin);
        if (!rune || !isSpace(rune->first)) break;
        begin += rune->second;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // The last sequence starts at most three continuation bytes back.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto rune = decodeAt(text, start);
        if (!rune || start + rune->second != end || !isSpace(rune->first)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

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

// ---- version inside an archive ---------------------------------------------

// The part after the last "/", trailing "/" ignored.
std::string_view baseName(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    const auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// A directory by its name or by the mode its creating system recorded, read
// the same way the installer reads it.
bool isDirectory(zip_t* archive, zip_uint64_t index, std::string_view name) {
    if (!name.empty() && name.back() == '/') return true;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
    return archive::entryMode(system, attributes, name).directory;
}

// The entry's content, decompressed and checked against its CRC-32; nothing
// when it cannot be read whole within the bound.
std::optional<std::string> readEntry(zip_t* archive, zip_uint64_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0) return std::nullopt;
    if (!(st.valid & ZIP_STAT_COMP_METHOD) ||
        (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE))
        return std::nullopt;
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) return std::nullopt;
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxVersionBytes) return std::nullopt;

    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (!file) return std::nullopt;
    // libzip verifies the CRC-32 when the end is reached and fails the read on a mismatch.
    auto out = readWhole([file](char* buffer, std::size_t size) -> std::int64_t {
        return zip_fread(file, buffer, size);
    });
    zip_fclose(file);
    return out;
}

std::string versionInArchive(zip_t* archive) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
        if (!raw) continue;
        const std::string_view name(raw);
        if (baseName(name) != "Version.txt" || isDirectory(archive, index, name)) continue;
        // The first candidate decides, readable or not.
        auto content = readEntry(archive, index);
        return content ? trimSpace(*content) : std::string();
    }
    return {};
}

}  // namespace

core::Result<std::string> App::SelectFile() {
    return ctx_->chooseFile(shell::FileDialog{
        .title = "Select Build File", .filters = {{"ZIP Files", "*.zip"}}, .showHiddenFiles = false});
}

core::Result<std::string> App::SelectVersionFile() {
    auto chosen = ctx_->chooseFile(shell::FileDialog{.title = "Select Version.txt from Unity project",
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
    return content ? trimSpace(*content) : std::string();
}

std::string App::DetectVersionFromZip(const std::string& zipPath) const {
    int error = 0;
    zip_t* archive = zip_open(zipPath.c_str(), ZIP_RDONLY, &error);
    if (!archive) return {};
    std::string version = versionInArchive(archive);
    zip_discard(archive);
    return version;
}

}  // namespace app
