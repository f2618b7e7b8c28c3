/*
 * Collects entries in memory and turns them into an archive in two passes. write() first hands the
 * entries to libzip, which reads their contents when the archive is closed, from a buffer or
 * through readGenerated(). If an entry asks for damaged header fields, patchHeaders() then loads
 * the finished file, finds the entry by name in the central directory and overwrites the fields in
 * both of its headers. Contents are used in place rather than copied, so entries_ must stay
 * unchanged while write() runs.
 */
#include "support/zip_builder.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

namespace testing_support {

namespace {

// The reason is copied into a string before the throw, because unwinding discards the archive that
// owns the text.
[[noreturn]] void fail(const std::string& what, zip_t* zip) {
    std::string reason = zip ? zip_strerror(zip) : "";
    throw std::runtime_error("zip builder: " + what + (reason.empty() ? "" : ": " + reason));
}

// State of one generated entry while libzip reads it.
struct GeneratedReader {
    const GeneratedContent* content = nullptr;
    std::uint64_t offset = 0;
};

// libzip drives this callback with one command at a time; `userdata` is the GeneratedReader, which
// belongs to the source and is deleted on ZIP_SOURCE_FREE.
zip_int64_t readGenerated(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* reader = static_cast<GeneratedReader*>(userdata);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        // Opening rewinds, so the contents can be read from the start more than once.
        reader->offset = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        // The last read is cut to what is left: with size 10, offset 8 and len 4, n is 2. The read
        // after that returns 0, which tells libzip the contents have ended.
        std::uint64_t left = reader->content->size - reader->offset;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, len));
        if (n > 0) reader->content->fill(reader->offset, static_cast<char*>(data), n);
        reader->offset += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, nullptr);
        if (!st) return -1;
        zip_stat_init(st);
        // The size is known up front, so it is reported without generating anything.
        st->size = reader->content->size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return 0;
    case ZIP_SOURCE_FREE:
        delete reader;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        return -1;
    }
}

std::uint16_t get16(const std::vector<char>& b, std::size_t at) {
    if (at + 2 > b.size()) throw std::runtime_error("zip builder: header beyond the end of the archive");
    // Zip fields are little-endian: bytes 0x50 0x4b give 0x4b50. Going through unsigned char keeps
    // a byte of 0x80 or more from being sign-extended over the other one.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t get32(const std::vector<char>& b, std::size_t at) {
    return get16(b, at) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}
void put16(std::vector<char>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v & 0xff);
    b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::vector<char>& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v & 0xffff));
    put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// The optionals are tested for presence, not value, so a patchedCrc of 0 still asks for a patch.
bool needsPatch(const ZipEntry& e) {
    return e.patchedMethod || e.corruptCrc || e.patchedCrc || e.patchedSize || e.patchedCompressedSize;
}

// Rewrites header fields in place. Only the classic (non-Zip64) layout is
// handled, which is all that small test archives use.
void patchHeaders(const std::filesystem::path& path, const std::deque<ZipEntry>& entries) {
    std::vector<char> bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (bytes.size() < 22) throw std::runtime_error("zip builder: archive too short to patch");
    // The end record takes 22 bytes when it has no archive comment. The search starts there and
    // steps back towards the start of the file, since a comment would push the record further from
    // the end.
    std::size_t eocd = bytes.size() - 22;
    while (get32(bytes, eocd) != 0x06054b50) {
        if (eocd == 0) throw std::runtime_error("zip builder: no end of central directory");
        --eocd;
    }
    // The end record holds the number of entries at 10 and the offset of the first central header
    // at 16.
    std::size_t count = get16(bytes, eocd + 10);
    std::size_t at = get32(bytes, eocd + 16);
    for (std::size_t i = 0; i < count; ++i) {
        if (get32(bytes, at) != 0x02014b50) throw std::runtime_error("zip builder: bad central header");
        std::size_t nameLen = get16(bytes, at + 28);
        std::size_t extraLen = get16(bytes, at + 30);
        std::size_t commentLen = get16(bytes, at + 32);
        std::size_t local = get32(bytes, at + 42);
        std::string name(bytes.data() + at + 46, nameLen);
        if (get32(bytes, local) != 0x04034b50) throw std::runtime_error("zip builder: bad local header");
        for (const auto& e : entries) {
            // Names must match as stored: a directory added as "dir" is stored as "dir/", so one
            // that is to be patched needs the slash in its name.
            if (e.name != name || !needsPatch(e)) continue;
            if (e.patchedMethod) {
                // The central header has an extra two-byte field near its start, so each of these
                // fields sits two bytes earlier in the local header: 10 and 8 here, 16 and 14 for
                // the CRC.
                put16(bytes, at + 10, *e.patchedMethod);
                put16(bytes, local + 8, *e.patchedMethod);
            }
            if (e.corruptCrc) {
                // Flipping all bits guarantees a different value: 0x12345678 becomes 0xedcba987.
                // When patchedCrc is set as well, it is written afterwards and wins.
                std::uint32_t crc = ~get32(bytes, at + 16);
                put32(bytes, at + 16, crc);
                put32(bytes, local + 14, crc);
            }
            if (e.patchedCrc) {
                put32(bytes, at + 16, *e.patchedCrc);
                put32(bytes, local + 14, *e.patchedCrc);
            }
            if (e.patchedCompressedSize) {
                put32(bytes, at + 20, *e.patchedCompressedSize);
                put32(bytes, local + 18, *e.patchedCompressedSize);
            }
            if (e.patchedSize) {
                put32(bytes, at + 24, *e.patchedSize);
                put32(bytes, local + 22, *e.patchedSize);
            }
        }
        // A central header is 46 fixed bytes followed by three parts of variable length, which
        // must all be skipped to reach the next one.
        at += 46 + nameLen + extraLen + commentLen;
    }
    // Patches replace bytes without moving any, so the offsets stored in the archive still hold.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("zip builder: cannot rewrite " + path.string());
}

}  // namespace

ZipEntry& ZipBuilder::add(ZipEntry entry) {
    entries_.push_back(std::move(entry));
    return entries_.back();
}

ZipEntry& ZipBuilder::file(const std::string& name, std::string data, ZipMethod method) {
    ZipEntry e;
    e.name = name;
    e.data = std::move(data);
    e.method = method;
    return add(std::move(e));
}

ZipEntry& ZipBuilder::unixFile(const std::string& name, std::string data, std::uint32_t mode) {
    auto& e = file(name, std::move(data));
    // A bare 0755 becomes 0100755 (0x81ed), and the shift below puts it in the upper half of the
    // attributes as 0x81ed0000.
    if ((mode & S_IFMT) == 0) mode |= S_IFREG;
    e.system = kSystemUnix;
    e.externalAttributes = mode << 16;
    return e;
}

ZipEntry& ZipBuilder::fatFile(const std::string& name, std::string data, std::uint32_t attributes,
                              std::uint8_t system) {
    auto& e = file(name, std::move(data));
    e.system = system;
    e.externalAttributes = attributes;
    return e;
}

ZipEntry& ZipBuilder::directory(const std::string& name) {
    ZipEntry e;
    e.name = name;
    e.directory = true;
    return add(std::move(e));
}

ZipEntry& ZipBuilder::symlink(const std::string& name, const std::string& target) {
    auto& e = file(name, target, ZipMethod::Store);
    e.system = kSystemUnix;
    // The cast comes before the shift because 0120777 (0xa1ff) moved up 16 bits does not fit a
    // signed 32-bit int.
    e.externalAttributes = static_cast<std::uint32_t>(S_IFLNK | 0777) << 16;
    return e;
}

ZipEntry& ZipBuilder::generated(const std::string& name, GeneratedContent content, ZipMethod method) {
    ZipEntry e;
    e.name = name;
    e.generated = std::move(content);
    e.method = method;
    return add(std::move(e));
}

void ZipBuilder::write(const std::filesystem::path& path) const {
    int code = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!zip) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("zip builder: cannot create " + path.string() + ": " + reason);
    }
    // Until the release after zip_close(), each throw below discards the archive without writing
    // it.
    std::unique_ptr<zip_t, void (*)(zip_t*)> guard(zip, zip_discard);

    for (const auto& e : entries_) {
        zip_int64_t index;
        if (e.directory) {
            index = zip_dir_add(zip, e.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            zip_source_t* source;
            if (e.generated) {
                // The reader points at the entry's own content, which must therefore live until
                // zip_close() has read it.
                source = zip_source_function(zip, readGenerated, new GeneratedReader{&*e.generated, 0});
            } else {
                // libzip reads the buffer at close time; the entry outlives that.
                source = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
            }
            if (!source) fail("cannot make a source for " + e.name, zip);
            // libzip owns the source once it has been added; after a failure it is still ours to
            // free. A name already in the archive is such a failure, as overwriting is not asked
            // for.
            index = zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_RAW);
            if (index < 0) {
                zip_source_free(source);
                fail("cannot add " + e.name, zip);
            }
            zip_int32_t method = e.method == ZipMethod::Store    ? ZIP_CM_STORE
                                 : e.method == ZipMethod::Bzip2 ? ZIP_CM_BZIP2
                                                                : ZIP_CM_DEFLATE;
            if (zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), method,
                                         static_cast<zip_uint32_t>(e.level)) < 0)
                fail("cannot set the method of " + e.name, zip);
        }
        if (index < 0) fail("cannot add " + e.name, zip);
        if (e.system || e.externalAttributes) {
            zip_uint8_t system = kSystemUnix;
            zip_uint32_t attributes = 0;
            // Both values are set in one call, so the current ones are read first and a field the
            // entry leaves unset keeps libzip's choice.
            zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, &system, &attributes);
            if (e.system) system = *e.system;
            if (e.externalAttributes) attributes = *e.externalAttributes;
            if (zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, system, attributes) < 0)
                fail("cannot set the attributes of " + e.name, zip);
        }
    }
    // Contents are read and compressed here, so a failing source shows up now. After a failure the
    // archive still exists and the guard discards it; after success it is already freed, hence the
    // release.
    if (zip_close(zip) < 0) fail("cannot write " + path.string(), zip);
    guard.release();

    for (const auto& e : entries_) {
        if (needsPatch(e)) {
            // One call patches all entries, so the loop stops at the first that needs it. Archives
            // without patches are never loaded back into memory.
            patchHeaders(path, entries_);
            break;
        }
    }
}

}  // namespace testing_support
