#include "updater/install_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/file_sync.hpp"
#include "updater/held_manifest.hpp"
#include "updater/install_layout.hpp"

namespace updater {
namespace {

// Written into each record and compared for equality on reading, so raising it makes existing
// records count as absent.
constexpr int kRecordFormat = 1;
// A record lists every file of a build; thousands of entries fit in a few MiB.
constexpr std::size_t kRecordLimit = 256u << 20;

// Throws when the key is missing or its value has an incompatible type; parseRecord catches both.
// On a value that is not an object, find gives end(), so that too is reported as a missing key.
template <class T>
T field(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw std::runtime_error(std::string("missing \"") + key + "\"");
    return it->get<T>();
}

constexpr std::size_t kChunkTextSize = 64 + 8;  // the digest, then the size as four bytes, high first

}  // namespace

std::string encodeChunkList(const std::vector<RecordedChunk>& chunks) {
    std::string out;
    out.reserve(chunks.size() * kChunkTextSize);
    for (const auto& c : chunks) {
        out += crypto::toHex(c.sha256);
        const std::uint8_t size[] = {static_cast<std::uint8_t>(c.size >> 24), static_cast<std::uint8_t>(c.size >> 16),
                                     static_cast<std::uint8_t>(c.size >> 8), static_cast<std::uint8_t>(c.size)};
        out += crypto::toHex(size);
    }
    return out;
}

std::optional<std::vector<RecordedChunk>> decodeChunkList(std::string_view text) {
    if (text.size() % kChunkTextSize != 0) return std::nullopt;
    std::vector<RecordedChunk> out;
    out.reserve(text.size() / kChunkTextSize);
    for (std::size_t at = 0; at < text.size(); at += kChunkTextSize) {
        RecordedChunk c;
        auto digest = crypto::sha256FromHex(text.substr(at, 64));
        if (!digest) return std::nullopt;
        c.sha256 = *digest;
        const auto size = crypto::fromHex(text.substr(at + 64, 8));
        if (!size) return std::nullopt;
        for (char byte : *size) c.size = (c.size << 8) | static_cast<std::uint8_t>(byte);
        if (c.size == 0) return std::nullopt;
        out.push_back(c);
    }
    return out;
}

std::string serializeRecord(const InstallRecord& record) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& f : record.files) {
        nlohmann::json file{{"path", f.path},
                            {"kind", f.symlink ? "symlink" : "file"},
                            {"size", f.size},
                            {"mode", f.mode},
                            {"sha256", f.sha256}};
        if (!f.chunks.empty()) file["chunks"] = encodeChunkList(f.chunks);
        files.push_back(std::move(file));
    }
    nlohmann::json j{{"format", kRecordFormat},
                     {"version", record.version},
                     {"index_sha256", record.indexSha256},
                     {"release_sequence", record.releaseSequence},
                     {"archive_sha256", record.archiveSha256},
                     {"archive_size", record.archiveSize},
                     {"files", std::move(files)}};
    if (!record.manifestSha256.empty()) j["manifest_sha256"] = record.manifestSha256;
    return j.dump();
}

core::Result<InstallRecord> parseRecord(std::string_view json) {
    try {
        auto j = nlohmann::json::parse(json);
        if (field<int>(j, "format") != kRecordFormat) return core::fail("unknown install record format");
        InstallRecord record;
        record.version = field<std::string>(j, "version");
        record.indexSha256 = field<std::string>(j, "index_sha256");
        record.releaseSequence = field<std::int64_t>(j, "release_sequence");
        // Written since builds are told apart by their archive; older records lack them.
        if (j.contains("archive_sha256")) record.archiveSha256 = field<std::string>(j, "archive_sha256");
        if (j.contains("archive_size")) record.archiveSize = field<std::int64_t>(j, "archive_size");
        // Written since builds come in chunks; older records lack them.
        if (j.contains("manifest_sha256")) record.manifestSha256 = field<std::string>(j, "manifest_sha256");
        for (const auto& f : field<nlohmann::json>(j, "files")) {
            RecordedFile file;
            file.path = field<std::string>(f, "path");
            const auto kind = field<std::string>(f, "kind");
            if (kind != "file" && kind != "symlink") return core::fail("unknown kind \"" + kind + "\"");
            file.symlink = kind == "symlink";
            file.size = field<std::uint64_t>(f, "size");
            file.mode = field<std::uint32_t>(f, "mode") & 07777;
            file.sha256 = field<std::string>(f, "sha256");
            if (f.contains("chunks")) {
                auto list = decodeChunkList(field<std::string>(f, "chunks"));
                std::uint64_t total = 0;
                if (list)
                    for (const auto& c : *list) total += c.size;
                // A list that does not add up to the file would send reads to
                // the wrong bytes; the file then simply holds no known chunks.
                if (list && total == file.size) file.chunks = std::move(*list);
            }
            if (file.path.empty() || file.path.starts_with('/') || isReservedName(file.path))
                return core::fail("invalid path \"" + file.path + "\" in the install record");
            record.files.push_back(std::move(file));
        }
        return record;
    } catch (const std::exception& e) {
        return core::fail(std::string("damaged install record: ") + e.what());
    }
}

// Reads to end of file instead of relying on a size asked for beforehand. O_NOFOLLOW makes the
// open fail when `name` itself is a symbolic link.
core::Result<std::string> readFileAt(int dirfd, const std::string& name, std::size_t limit) {
    FileDescriptor fd(::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return core::fail(systemError("open", name));
    std::string out;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::fail(systemError("read", name));
        }
        if (n == 0) break;
        // Checked before appending, so `out` never exceeds the limit; a file of exactly `limit`
        // bytes is accepted.
        if (out.size() + static_cast<std::size_t>(n) > limit) return core::fail(name + ": file too large");
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Replaces the file by writing a sibling and renaming it over `name`, so a failure before the
// rename leaves the old content in place. The temporary name is fixed, so two writers of the same
// file must not overlap. `displayPath` serves only the error texts.
core::Status replaceFileAt(int dirfd, const std::string& name, std::string_view bytes, const std::string& displayPath) {
    const std::string temporary = name + ".tmp";
    // O_TRUNC lets a temporary file left by an interrupted attempt be reused.
    FileDescriptor fd(::openat(dirfd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return core::fail(systemError("open", displayPath + ".tmp"));
    std::size_t accepted = 0;
    if (auto w = writeAll(fd.get(), std::span<const char>(bytes.data(), bytes.size()), displayPath, accepted); !w) {
        ::unlinkat(dirfd, temporary.c_str(), 0);
        return w;
    }
    // Synced before the rename, so that the final name does not come to refer to contents that
    // have not been flushed yet.
    if (core::syncFile(fd.get()) != 0) {
        // The error is built before unlinkat, which could overwrite errno.
        auto e = systemError("fsync", displayPath);
        ::unlinkat(dirfd, temporary.c_str(), 0);
        return core::fail(e);
    }
    fd.reset();
    // Both names are in the same directory, so the rename stays within one file system and swaps
    // the file in atomically.
    if (::renameat(dirfd, temporary.c_str(), dirfd, name.c_str()) != 0) {
        auto e = systemError("rename", displayPath);
        ::unlinkat(dirfd, temporary.c_str(), 0);
        return core::fail(e);
    }
    return {};
}

// A missing folder, an unreadable file and a damaged record all give the same empty result; the
// reason is dropped.
std::optional<InstallRecord> readInstallRecord(const InstallRoot& root) {
    auto dir = root.openDirectory(kLauncherDir, false);
    if (!dir) return std::nullopt;
    auto bytes = readFileAt(dir->get(), std::string(kRecordFile), kRecordLimit);
    if (!bytes) return std::nullopt;
    auto record = parseRecord(*bytes);
    if (!record) return std::nullopt;
    return std::move(*record);
}

core::Status writeInstallRecord(const InstallRoot& root, const InstallRecord& record) {
    auto dir = root.openDirectory(kLauncherDir, true);
    if (!dir) return core::fail(dir.error());
    auto written = replaceFileAt(dir->get(), std::string(kRecordFile), serializeRecord(record),
                                 root.display(std::string(kLauncherDir) + "/" + std::string(kRecordFile)));
    // The manifest of the build replaced is no use to the next update.
    if (written) dropManifestsBut(root, record.manifestSha256);
    return written;
}

}  // namespace updater
