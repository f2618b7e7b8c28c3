#include "updater/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "updater/entry_copy.hpp"
#include "updater/entry_target.hpp"
#include "updater/zip_entry_mode.hpp"

namespace updater {

namespace {

core::Error systemError(const char* op, const std::string& path, int code) {
    return core::Error(std::string(op) + " " + path + ": " + std::strerror(code));
}

core::Error zipError(zip_error_t* error) { return core::Error(zip_error_strerror(error)); }

core::Error zipErrorCode(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    core::Error e = zipError(&error);
    zip_error_fini(&error);
    return e;
}

struct ArchiveCloser {
    void operator()(zip_t* zip) const { zip_discard(zip); }  // read-only: nothing to write back
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using EntryFile = std::unique_ptr<zip_file_t, EntryCloser>;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);  // a failure to close is not reported
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// mkdir -p with 0755 (less the umask). Existing directories are fine;
// anything else in the way is an error.
int makeDirectories(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0) return 0;
    int err = errno;
    if (err == EEXIST) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        return ENOTDIR;
    }
    if (err != ENOENT) return err;
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return err;
    if (int parent = makeDirectories(path.substr(0, slash))) return parent;
    if (::mkdir(path.c_str(), 0755) == 0) return 0;
    err = errno;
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
mode_t creationMode(const EntryMode& mode) {
    mode_t bits = mode.permissions;
    if ((bits & 0777) == 0) bits |= 0666;
    return bits;
}

}  // namespace

core::Status Extract(std::stop_token stop, const std::string& archivePath, const std::string& destination,
                     const ProgressCallback& onProgress) {
    int code = 0;
    Archive archive(zip_open(archivePath.c_str(), ZIP_RDONLY, &code));
    if (!archive) return core::fail(zipErrorCode(code));

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    EntryCopier copier;
    for (zip_int64_t i = 0; i < count; ++i) {
        if (stop.stop_requested()) return core::fail(core::canceled());
        const auto index = static_cast<zip_uint64_t>(i);

        zip_stat_t st;
        if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &st) != 0)
            return core::fail(zipError(zip_get_error(archive.get())));
        const std::string name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";

        auto target = entryTarget(destination, name);
        if (!target) return core::fail("archive entry \"" + name + "\" would be written outside the install directory");

        const std::int64_t position = i + 1;

        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive.get(), index, 0, &system, &attributes) != 0)
            return core::fail(zipError(zip_get_error(archive.get())));
        const EntryMode mode = entryMode(system, attributes, name);

        if (mode.directory) {
            makeDirectories(*target);  // a directory that cannot be made is not an error
            continue;
        }

        if (int err = makeDirectories(parentOf(*target))) return core::fail(systemError("mkdir", parentOf(*target), err));

        // The entry is opened before its target, so an entry that cannot be
        // read never truncates a file an earlier build installed.
        if ((st.valid & ZIP_STAT_COMP_METHOD) &&
            st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
            return core::fail(zipErrorCode(ZIP_ER_COMPNOTSUPP));
        EntryFile entry(zip_fopen_index(archive.get(), index, ZIP_FL_COMPRESSED));
        if (!entry) return core::fail(zipError(zip_get_error(archive.get())));

        Descriptor out(openTarget(*target, creationMode(mode)));
        if (out.get() < 0) return core::fail(systemError("open", *target, errno));

        EntryInfo info{st.comp_method == ZIP_CM_DEFLATE, st.size, (st.valid & ZIP_STAT_CRC) ? st.crc : 0u};
        if (auto copied = copier.copy(entry.get(), out.get(), *target, info); !copied) return copied;

        if (onProgress) {
            Progress p;
            p.Stage = "extracting";
            p.BytesDownloaded = position;
            p.TotalBytes = count;
            p.Percent = static_cast<double>(position) / static_cast<double>(count) * 100.0;
            p.Speed = 0;
            onProgress(p);
        }
    }
    return {};
}

}  // namespace updater
