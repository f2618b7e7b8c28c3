/*
 * Keeps a small text file beside a partial download that says which byte ranges of it hold data.
 * Reading starts from the partial file's length on disk, takes the ranges from the record or,
 * without one, treats the whole file as data, and then drops what lies past the file's end.
 * Writing goes through a temporary file and a rename, so a reader finds either the old record or
 * the new one.
 */
#include "updater/segment_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/file_sync.hpp"
#include "updater/file_ops.hpp"

namespace updater {
namespace {

constexpr const char* kHeader = "tarvine-segments 1";

// Returns nullopt only when the record cannot be opened, which lets heldBytes fall back to a plain
// prefix. Bad content or another size gives empty spans instead, so nothing counts as held.
std::optional<ByteSpans> readRecord(const std::string& path, std::int64_t size) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    if (!std::getline(in, line) || line != kHeader) return ByteSpans();
    std::string word;
    std::int64_t recordedSize = -1;
    if (!std::getline(in, line)) return ByteSpans();
    std::istringstream sizeLine(line);
    if (!(sizeLine >> word >> recordedSize) || word != "size" || recordedSize != size) return ByteSpans();
    ByteSpans held;
    while (std::getline(in, line)) {
        std::istringstream spanLine(line);
        std::int64_t begin = 0, end = 0;
        // Ends are exclusive, so an end equal to size is valid. One bad line discards the spans
        // already read too.
        if (!(spanLine >> begin >> end) || begin < 0 || end > size || begin >= end) return ByteSpans();
        held.add(begin, end);
    }
    return held;
}

}  // namespace

std::string segmentRecordPath(const std::string& partialFile) { return partialFile + ".segments"; }

ByteSpans heldBytes(const std::string& partialFile, std::int64_t size) {
    const auto onDisk = fileSize(partialFile);
    if (!onDisk) return {};
    auto recorded = readRecord(segmentRecordPath(partialFile), size);
    ByteSpans held;
    if (recorded) {
        held = std::move(*recorded);
    } else {
        held.add(0, *onDisk);
    }
    // The file may be shorter than its record says: at 80 bytes on disk, a recorded 90 to 100 no
    // longer counts.
    held.clip(*onDisk);
    return held;
}

core::Status writeSegmentRecord(const std::string& partialFile, std::int64_t size, const ByteSpans& held) {
    const std::string path = segmentRecordPath(partialFile);
    const std::string temporary = path + ".tmp";
    std::string text = std::string(kHeader) + "\nsize " + std::to_string(size) + "\n";
    for (const auto& span : held.spans()) text += std::to_string(span.begin) + " " + std::to_string(span.end) + "\n";
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file) return core::fail(systemError("open", temporary));
    std::size_t accepted = 0;
    if (auto written = writeAll(file.get(), text, temporary, accepted); !written) {
        ::unlink(temporary.c_str());
        return written;
    }
    // Synced before the rename, so a crash cannot leave the final name on a record whose text
    // never reached the disk.
    if (core::syncData(file.get()) != 0) {
        // The error is built before unlink, which may overwrite errno.
        auto error = systemError("sync", temporary);
        ::unlink(temporary.c_str());
        return core::fail(error);
    }
    file.reset();
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        auto error = systemError("rename", temporary);
        ::unlink(temporary.c_str());
        return core::fail(error);
    }
    return {};
}

core::Status settleToPrefix(const std::string& partialFile, std::int64_t size) {
    const std::string record = segmentRecordPath(partialFile);
    if (!pathExists(record)) return {};
    // With 0 to 40 and 60 to 100 held, the prefix is 40 and the later range is given up.
    const std::int64_t prefix = heldBytes(partialFile, size).prefix();
    if (pathExists(partialFile) && ::truncate(partialFile.c_str(), prefix) != 0)
        return core::fail(systemError("truncate", partialFile));
    if (::unlink(record.c_str()) != 0 && errno != ENOENT) return core::fail(systemError("remove", record));
    return {};
}

void discardPartial(const std::string& partialFile) {
    ::unlink(partialFile.c_str());
    ::unlink(segmentRecordPath(partialFile).c_str());
    ::unlink((partialFile + ".validator").c_str());
}

}  // namespace updater
