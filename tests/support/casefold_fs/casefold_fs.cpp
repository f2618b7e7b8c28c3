// A volume that ignores letter case in names but keeps the case a name was
// made with, as a Mac's volumes do by default: a FUSE file system that passes
// everything through to a directory of a case-sensitive volume, looking each
// name up there without regard to ASCII letter case.
//
//   tarvine-casefold-fs BACKING MOUNTPOINT READY_FD
//
// Runs in the foreground on one thread until unmounted or sent SIGTERM, and
// writes one byte to READY_FD once the kernel has taken up the mount.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

int g_backing = -1;  // the backing directory
int g_ready = -1;

std::string folded(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The name in directory `dir` (relative to the backing directory, "." for
// itself) that `name` stands for: the entry with the same letters in any
// case when there is one, else `name` as given.
std::string entryName(const std::string& dir, const std::string& name) {
    struct stat st {};
    const std::string exact = dir == "." ? name : dir + "/" + name;
    if (::fstatat(g_backing, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
    const int fd = ::openat(g_backing, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return name;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return name;
    }
    std::string found = name;
    const std::string key = folded(name);
    while (dirent* e = ::readdir(listing)) {
        if (folded(e->d_name) == key) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

struct Resolved {
    std::string dir;    // the parent, relative to the backing directory
    std::string leaf;   // the existing entry's name, or the name as asked for
    std::string asked;  // the last name as the caller spelt it
    std::string path() const { return dir == "." ? leaf : dir + "/" + leaf; }
    std::string askedPath() const { return dir == "." ? asked : dir + "/" + asked; }
};

Resolved resolve(const char* path) {
    Resolved r{".", ".", "."};
    std::string_view rest(path);
    std::string dir = ".";
    while (!rest.empty()) {
        while (rest.starts_with('/')) rest.remove_prefix(1);
        if (rest.empty()) break;
        const auto slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        const std::string entry = entryName(dir, name);
        r = Resolved{dir, entry, name};
        dir = r.path();
    }
    return r;
}

int fail() { return -errno; }

int fsGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (fi) return ::fstat(static_cast<int>(fi->fh), st) == 0 ? 0 : fail();
    return ::fstatat(g_backing, resolve(path).path().c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

int fsReadlink(const char* path, char* buffer, size_t size) {
    const ssize_t n = ::readlinkat(g_backing, resolve(path).path().c_str(), buffer, size - 1);
    if (n < 0) return fail();
    buffer[n] = '\0';
    return 0;
}

int fsMkdir(const char* path, mode_t mode) {
    return ::mkdirat(g_backing, resolve(path).path().c_str(), mode) == 0 ? 0 : fail();
}

int fsUnlink(const char* path) { return ::unlinkat(g_backing, resolve(path).path().c_str(), 0) == 0 ? 0 : fail(); }

int fsRmdir(const char* path) {
    return ::unlinkat(g_backing, resolve(path).path().c_str(), AT_REMOVEDIR) == 0 ? 0 : fail();
}

int fsSymlink(const char* target, const char* path) {
    return ::symlinkat(target, g_backing, resolve(path).path().c_str()) == 0 ? 0 : fail();
}

int fsRename(const char* from, const char* to, unsigned int flags) {
    const Resolved source = resolve(from);
    const Resolved target = resolve(to);
    const std::string sourcePath = source.path();
    const std::string existing = target.path();
    if (existing == sourcePath) {
        // Only the letter case changes.
        if (::renameat(g_backing, sourcePath.c_str(), g_backing, target.askedPath().c_str()) != 0) return fail();
        return 0;
    }
    if (::syscall(SYS_renameat2, g_backing, sourcePath.c_str(), g_backing, existing.c_str(), flags) != 0)
        return fail();
    // What replaced an entry takes the name it was given.
    if (target.leaf != target.asked &&
        ::renameat(g_backing, existing.c_str(), g_backing, target.askedPath().c_str()) != 0)
        return fail();
    return 0;
}

int fsChmod(const char* path, mode_t mode, fuse_file_info* fi) {
    if (fi) return ::fchmod(static_cast<int>(fi->fh), mode) == 0 ? 0 : fail();
    return ::fchmodat(g_backing, resolve(path).path().c_str(), mode, 0) == 0 ? 0 : fail();
}

int fsChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    if (fi) return ::fchown(static_cast<int>(fi->fh), uid, gid) == 0 ? 0 : fail();
    return ::fchownat(g_backing, resolve(path).path().c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

int fsTruncate(const char* path, off_t size, fuse_file_info* fi) {
    if (fi) return ::ftruncate(static_cast<int>(fi->fh), size) == 0 ? 0 : fail();
    const int fd = ::openat(g_backing, resolve(path).path().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail();
    const int result = ::ftruncate(fd, size) == 0 ? 0 : fail();
    ::close(fd);
    return result;
}

int fsOpen(const char* path, fuse_file_info* fi) {
    const int fd = ::openat(g_backing, resolve(path).path().c_str(), fi->flags | O_CLOEXEC);
    if (fd < 0) return fail();
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int fsCreate(const char* path, mode_t mode, fuse_file_info* fi) {
    const int fd = ::openat(g_backing, resolve(path).path().c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return fail();
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int fsRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
    return n < 0 ? fail() : static_cast<int>(n);
}

int fsWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
    return n < 0 ? fail() : static_cast<int>(n);
}

int fsStatfs(const char*, struct statvfs* vfs) { return ::fstatvfs(g_backing, vfs) == 0 ? 0 : fail(); }

int fsRelease(const char*, fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int fsFsync(const char*, int dataOnly, fuse_file_info* fi) {
    const int fd = static_cast<int>(fi->fh);
    return (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : fail();
}

int fsReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    const int fd = ::openat(g_backing, resolve(path).path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail();
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        const int result = fail();
        ::close(fd);
        return result;
    }
    while (dirent* e = ::readdir(listing)) fill(buffer, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    ::closedir(listing);
    return 0;
}

int fsAccess(const char* path, int mode) {
    return ::faccessat(g_backing, resolve(path).path().c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

int fsUtimens(const char* path, const timespec times[2], fuse_file_info* fi) {
    if (fi) return ::futimens(static_cast<int>(fi->fh), times) == 0 ? 0 : fail();
    return ::utimensat(g_backing, resolve(path).path().c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

void* fsInit(fuse_conn_info*, fuse_config* config) {
    // Every lookup comes here: a name the kernel kept from earlier (or kept
    // as absent) could stand for another entry by now.
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    config->attr_timeout = 0;
    // Inode numbers are the backing volume's, so two names of one file show
    // the same number, as they do on a real case-insensitive volume.
    config->use_ino = 1;
    // Removed files are removed, never hidden under another name.
    config->hard_remove = 1;
    if (g_ready >= 0) {
        const char byte = 1;
        (void)!::write(g_ready, &byte, 1);
        ::close(g_ready);
        g_ready = -1;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT READY_FD\n", argv[0]);
        return 2;
    }
    g_backing = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_backing < 0) {
        std::perror(argv[1]);
        return 1;
    }
    g_ready = std::atoi(argv[3]);

    fuse_operations ops{};
    ops.getattr = fsGetattr;
    ops.readlink = fsReadlink;
    ops.mkdir = fsMkdir;
    ops.unlink = fsUnlink;
    ops.rmdir = fsRmdir;
    ops.symlink = fsSymlink;
    ops.rename = fsRename;
    ops.chmod = fsChmod;
    ops.chown = fsChown;
    ops.truncate = fsTruncate;
    ops.open = fsOpen;
    ops.create = fsCreate;
    ops.read = fsRead;
    ops.write = fsWrite;
    ops.statfs = fsStatfs;
    ops.release = fsRelease;
    ops.fsync = fsFsync;
    ops.readdir = fsReaddir;
    ops.access = fsAccess;
    ops.utimens = fsUtimens;
    ops.init = fsInit;

    std::vector<char*> args{argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-s"),
                            const_cast<char*>("-o"), const_cast<char*>("fsname=tarvine-casefold,subtype=casefold")};
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
