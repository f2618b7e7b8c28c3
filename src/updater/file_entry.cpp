#include "updater/file_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "updater/file_ops.hpp"

namespace updater {

namespace {

int makeOne(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0) return 0;
    int err = errno;
    if (err == EEXIST) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        return ENOTDIR;
    }
    return err;
}

std::string parentOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int openTarget(const std::string& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EACCES) return fd;
    // A read-only file left by an earlier build (an entry without write bits)
    // would otherwise make every later installation fail. Our own file is
    // opened through a brief owner-write grant and keeps its permissions.
    int err = errno;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & S_IWUSR)) {
        errno = err;
        return -1;
    }
    if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
        errno = err;
        return -1;
    }
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    int openErr = errno;
    ::chmod(path.c_str(), st.st_mode & 07777);
    errno = fd >= 0 ? 0 : openErr;
    return fd;
}

// The permission bits a newly created file gets. An entry that carries no
// permission bits at all would otherwise become a file nobody may read or
// overwrite, so it gets the default for files.
mode_t creationMode(const archive::EntryMode& mode) {
    mode_t bits = mode.permissions;
    if ((bits & 0777) == 0) bits |= 0666;
    return bits;
}

}  // namespace

core::Error zipErrorText(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    core::Error e(zip_error_strerror(&error));
    zip_error_fini(&error);
    return e;
}

int makeDirectories(const std::string& path) {
    int err = makeOne(path);
    if (err != ENOENT) return err;
    std::string parent = parentOf(path);
    if (parent == path) return err;
    if (int parentErr = makeDirectories(parent)) return parentErr;
    return makeOne(path);
}

core::Result<zip_file_t*> openEntry(zip_t* archive, const FileEntryJob& job) {
    if (job.method != ZIP_CM_STORE && job.method != ZIP_CM_DEFLATE) return core::fail(zipErrorText(ZIP_ER_COMPNOTSUPP));
    zip_file_t* entry = zip_fopen_index(archive, job.index, ZIP_FL_COMPRESSED);
    if (!entry) return core::fail(core::Error(zip_strerror(archive)));
    return entry;
}

core::Status writeFileEntry(EntryWriter& writer, const FileEntryJob& job, RawInput& input) {
    std::string parent = parentOf(job.target);
    if (parent != writer.knownParent) {
        if (int err = makeDirectories(parent)) return core::fail(systemError("mkdir", parent, err));
        writer.knownParent = parent;
    }
    FileDescriptor out(openTarget(job.target, creationMode(job.mode)));
    if (out.get() < 0) return core::fail(systemError("open", job.target, errno));
    return writer.copier.copy(input, out.get(), job.target, job.info);
}

}  // namespace updater
