// Writing one file entry of an archive to its place in the install directory.
#pragma once

#include <zip.h>

#include <string>

#include "core/error.hpp"
#include "updater/entry_copy.hpp"
#include "archive/entry_mode.hpp"

namespace updater {

// Everything needed to write one file entry, decided before it is written.
struct FileEntryJob {
    zip_uint64_t index = 0;
    std::string target;  // already checked to lie inside the install directory
    archive::EntryMode mode;
    std::int32_t method = ZIP_CM_STORE;
    EntryInfo info;
};

// Per-thread state for writing entries: the copy buffers and the last parent
// directory known to exist.
struct EntryWriter {
    EntryCopier copier;
    std::string knownParent;
};

// Opens the entry's raw contents for reading. Only stored and deflated
// entries can be read. The entry is opened before its target is touched, so
// an entry that cannot be read never truncates a file an earlier build
// installed.
core::Result<zip_file_t*> openEntry(zip_t* archive, const FileEntryJob& job);

// Makes the parent directories, creates or truncates the target and streams
// the contents from `input` into it.
core::Status writeFileEntry(EntryWriter& writer, const FileEntryJob& job, RawInput& input);

// mkdir -p with 0755 less the umask; returns 0 or an errno value. An
// existing directory is success; an existing non-directory is ENOTDIR.
int makeDirectories(const std::string& path);

// libzip's text for one of its error codes.
core::Error zipErrorText(int code);

}  // namespace updater
