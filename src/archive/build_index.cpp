#include "archive/build_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/utf8.hpp"

#include "archive/entry_decoder.hpp"
#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "core/system_error.hpp"

namespace archive {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxNameLength = 0xffff;  // what a zip header can hold

// These words are the ones parseEntry accepts, so both must change together. The switch has no
// default, which lets compilers warn about a kind added later; a value outside the enumerators is
// written as "file".
std::string_view kindText(EntryKind kind) {
    switch (kind) {
    case EntryKind::Directory:
        return "directory";
    case EntryKind::Symlink:
        return "symlink";
    case EntryKind::File:
        break;
    }
    return "file";
}

// The reasons a field is refused, worded once.
core::Error badField(const std::string& key, const std::string& why) {
    return core::Error("\"" + key + "\" " + why);
}

// `max` itself is accepted. The parser stores 5 as unsigned, -5 as signed and 5.0 as floating
// point, so the last two are refused, as is an integer too large for 64 bits, which becomes
// floating point.
core::Result<std::uint64_t> unsignedField(const Json& object, const std::string& key, std::uint64_t max) {
    auto it = object.find(key);
    if (it == object.end()) return core::fail(badField(key, "is missing"));
    if (!it->is_number_unsigned()) return core::fail(badField(key, "is not a non-negative integer"));
    const auto value = it->get<std::uint64_t>();
    if (value > max) return core::fail(badField(key, "is out of range"));
    return value;
}

core::Result<std::string> stringField(const Json& object, const std::string& key) {
    auto it = object.find(key);
    if (it == object.end()) return core::fail(badField(key, "is missing"));
    if (!it->is_string()) return core::fail(badField(key, "is not a string"));
    return it->get<std::string>();
}

core::Result<IndexEntry> parseEntry(const Json& item, std::uint64_t archiveSize) {
    if (!item.is_object()) return core::fail("not an object");
    IndexEntry entry;
    auto name = stringField(item, "name");
    if (!name) return core::fail(name.error());
    if (name->empty() || name->size() > kMaxNameLength || name->find('\0') != std::string::npos)
        return core::fail(badField("name", "is not a valid entry name"));
    entry.name = std::move(*name);

    auto kind = stringField(item, "kind");
    if (!kind) return core::fail(kind.error());
    if (*kind == "file") {
        entry.kind = EntryKind::File;
    } else if (*kind == "directory") {
        entry.kind = EntryKind::Directory;
    } else if (*kind == "symlink") {
        entry.kind = EntryKind::Symlink;
    } else {
        return core::fail(badField("kind", "is not file, directory or symlink"));
    }

    auto sha256 = stringField(item, "sha256");
    if (!sha256) return core::fail(sha256.error());
    if (!crypto::isSha256Hex(*sha256)) return core::fail(badField("sha256", "is not a SHA-256 in lower-case hexadecimal"));
    entry.sha256 = std::move(*sha256);

    auto mode = unsignedField(item, "mode", 07777);
    auto size = unsignedField(item, "size", std::numeric_limits<std::uint64_t>::max());
    auto crc = unsignedField(item, "crc32", 0xffffffff);
    auto method = unsignedField(item, "method", 0xffff);
    auto compressedSize = unsignedField(item, "compressed_size", archiveSize);
    auto offset = unsignedField(item, "offset", archiveSize);
    for (const auto* field : {&mode, &size, &crc, &method, &compressedSize, &offset})
        if (!*field) return core::fail(field->error());
    entry.mode = static_cast<std::uint32_t>(*mode);
    entry.size = *size;
    entry.crc32 = static_cast<std::uint32_t>(*crc);
    entry.method = static_cast<std::uint16_t>(*method);
    entry.compressedSize = *compressedSize;
    entry.dataOffset = *offset;
    if (entry.compressedSize > archiveSize - entry.dataOffset)
        return core::fail("\"offset\" and \"compressed_size\" reach past the end of the archive");
    return entry;
}

}  // namespace

// The ordered JSON type keeps keys as inserted, so the same index gives the same text each time.
// Renaming a key here makes parseIndex report it as missing.
std::string serializeIndex(const BuildIndex& index) {
    Json entries = Json::array();
    for (const IndexEntry& e : index.entries) {
        entries.push_back(Json{{"name", e.name},
                               {"kind", kindText(e.kind)},
                               {"mode", e.mode},
                               {"size", e.size},
                               {"sha256", e.sha256},
                               {"crc32", e.crc32},
                               {"method", e.method},
                               {"compressed_size", e.compressedSize},
                               {"offset", e.dataOffset}});
    }
    Json doc{{"format", index.format},
             {"version", index.version},
             {"platform", index.platform},
             {"archive_size", index.archiveSize},
             {"archive_sha256", index.archiveSha256},
             {"entries", std::move(entries)}};
    // Names that are not UTF-8 are refused by computeIndex and parseIndex;
    // replacing keeps a hand-made index from throwing here.
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

core::Result<BuildIndex> parseIndex(std::string_view text) {
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded()) return core::fail("build index is not valid JSON");
    if (!doc.is_object()) return core::fail("build index is not a JSON object");
    auto context = [](core::Error e) { return core::wrapped("build index", std::move(e)); };

    auto format = unsignedField(doc, "format", std::numeric_limits<int>::max());
    if (!format) return context(format.error());
    if (*format != kBuildIndexFormat)
        return core::fail("build index format " + std::to_string(*format) + " is not supported");

    BuildIndex index;
    auto version = stringField(doc, "version");
    if (!version) return context(version.error());
    auto platform = stringField(doc, "platform");
    if (!platform) return context(platform.error());
    auto archiveSize = unsignedField(doc, "archive_size", std::numeric_limits<std::uint64_t>::max());
    if (!archiveSize) return context(archiveSize.error());
    auto archiveSha256 = stringField(doc, "archive_sha256");
    if (!archiveSha256) return context(archiveSha256.error());
    if (!crypto::isSha256Hex(*archiveSha256))
        return context(badField("archive_sha256", "is not a SHA-256 in lower-case hexadecimal"));
    index.version = std::move(*version);
    index.platform = std::move(*platform);
    index.archiveSize = *archiveSize;
    index.archiveSha256 = std::move(*archiveSha256);

    auto entries = doc.find("entries");
    if (entries == doc.end()) return context(badField("entries", "is missing"));
    if (!entries->is_array()) return context(badField("entries", "is not an array"));
    index.entries.reserve(entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
        auto entry = parseEntry((*entries)[i], index.archiveSize);
        if (!entry) return context(core::Error::wrap("entry " + std::to_string(i), entry.error()));
        index.entries.push_back(std::move(*entry));
    }
    return index;
}

core::Result<BuildIndex> computeIndex(const std::string& archivePath, std::string version, std::string platform,
                                      std::string archiveSha256, std::stop_token stop) {
    const int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::fail(core::systemError("open", archivePath, errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return core::fail(core::systemError("stat", archivePath, errno));
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
#ifdef POSIX_FADV_SEQUENTIAL  // macOS has no read-ahead advice
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif

    auto listed = readCentralDirectory(fd, fileSize);
    if (!listed) return core::fail(listed.error());

    BuildIndex index;
    index.version = std::move(version);
    index.platform = std::move(platform);
    index.archiveSize = fileSize;
    index.archiveSha256 = std::move(archiveSha256);
    index.entries.reserve(listed->size());

    EntryDecoder decoder;
    std::vector<unsigned char> buffer(1 << 20);
    for (ArchiveEntry& listedEntry : *listed) {
        if (stop.stop_requested()) return core::fail(core::canceled());
        IndexEntry entry{std::move(listedEntry), {}};
        auto entryError = [&](core::Error cause) { return core::wrapped("\"" + entry.name + "\"", std::move(cause)); };
        if (!core::isUtf8(entry.name)) return entryError(core::Error("entry name is not valid UTF-8"));

        crypto::Sha256 digest;
        decoder.reset(entry.method, entry.size, entry.crc32);
        const auto hash = [&](std::span<const unsigned char> piece) -> core::Status {
            digest.update(piece);
            return {};
        };
        std::uint64_t at = entry.dataOffset;
        const std::uint64_t end = entry.dataOffset + entry.compressedSize;
        while (at < end) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, buffer.size()));
            const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return core::fail(core::systemError("read", archivePath, errno));
            if (n == 0) return entryError(core::Error("unexpected end of data"));
            if (auto s = decoder.feed(std::span<const unsigned char>(buffer.data(), static_cast<std::size_t>(n)), hash);
                !s)
                return entryError(s.error());
            at += static_cast<std::uint64_t>(n);
        }
        if (auto s = decoder.finish(); !s) return entryError(s.error());
        entry.sha256 = digest.finishHex();
        index.entries.push_back(std::move(entry));
    }
    return index;
}

}  // namespace archive
