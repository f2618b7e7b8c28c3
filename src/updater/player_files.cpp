#include "updater/player_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "crypto/sha256.hpp"

namespace updater {
namespace {

// Far more than anyone keeps; a bound so that a directory full of such
// names ends in an error rather than a long search.
constexpr int kMostAsideNames = 10000;

std::string parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string joined(const std::string& parent, const std::string& leaf) {
    return parent.empty() ? leaf : parent + "/" + leaf;
}

// Any error but ENOENT counts as existing, so a name that cannot be examined is neither picked as
// free nor renamed onto.
bool exists(int dirfd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Whether the entry `leaf` of `dirfd` already holds what `wanted` records.
bool holdsTheSame(int dirfd, const std::string& leaf, const struct stat& st, const RecordedFile& wanted) {
    if (wanted.sha256.empty()) return false;
    crypto::Sha256 digest;
    if (wanted.symlink) {
        if (!S_ISLNK(st.st_mode)) return false;
        char text[4096];
        const ssize_t n = ::readlinkat(dirfd, leaf.c_str(), text, sizeof text);
        if (n < 0 || static_cast<std::size_t>(n) == sizeof text) return false;
        digest.update(std::span<const char>(text, static_cast<std::size_t>(n)));
        return digest.finishHex() == wanted.sha256;
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != wanted.size) return false;
    FileDescriptor fd(::openat(dirfd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        digest.update(std::span<const char>(buffer, static_cast<std::size_t>(n)));
    }
    return digest.finishHex() == wanted.sha256;
}

}  // namespace

core::Result<std::vector<KeptAside>> keepPlayerFilesAside(const InstallRoot& root, const InstallPlan& plan,
                                                          const InstallRecord& next, const InstallRecord* installed) {
    // One key can stand for several recorded paths that differ only in letter case, hence a list.
    std::map<std::string, std::vector<std::string>> recorded;  // folded key -> recorded paths
    std::set<std::string> taken;  // folded names either build has a use for
    if (installed) {
        for (const auto& f : installed->files) {
            recorded[foldedKey(f.path)].push_back(f.path);
            taken.insert(foldedKey(f.path));
        }
    }
    for (const auto& t : plan.targets) taken.insert(foldedKey(t.path));
    std::map<std::string, const RecordedFile*> wanted;
    for (const auto& f : next.files) wanted[f.path] = &f;

    std::vector<KeptAside> kept;
    auto undo = [&] { putPlayerFilesBack(root, kept); };
    for (const auto& t : plan.targets) {
        // Only staged targets bring new content; the others keep the bytes already there.
        if (t.action != TargetAction::Stage || t.entry.kind == archive::EntryKind::Directory) continue;
        auto parent = root.openParent(t.path, false);
        if (!parent) continue;  // nothing there yet, or behind a link the commit refuses
        const int dirfd = parent->first.get();
        const std::string& leaf = parent->second;
        struct stat st {};
        if (::fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;

        // The launcher's own file, under this name or (on a volume that
        // ignores letter case) under another spelling of it.
        bool ours = false;
        // If the record lists "Data/a.txt" and the plan "data/a.txt", equal device and inode
        // numbers show that both spellings reach one file, which is then the launcher's. Where
        // case matters they differ, and the file is the player's.
        if (auto it = recorded.find(foldedKey(t.path)); it != recorded.end()) {
            for (const auto& path : it->second) {
                struct stat other {};
                if (path == t.path || (::fstatat(root.fd(), path.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0 &&
                                       other.st_dev == st.st_dev && other.st_ino == st.st_ino))
                    ours = true;
            }
        }
        if (ours) continue;
        if (auto w = wanted.find(t.path); w != wanted.end() && holdsTheSame(dirfd, leaf, st, *w->second)) continue;

        const std::string dir = parentOf(t.path);
        std::string aside;
        // For "save.dat" with "save.dat.player-1" already on disk, n = 2 gives
        // "save.dat.player-2". Checking `taken` also rules out names a build uses that are not on
        // disk yet.
        for (int n = 1; n <= kMostAsideNames && aside.empty(); ++n) {
            const std::string candidate = leaf + ".player-" + std::to_string(n);
            if (taken.contains(foldedKey(joined(dir, candidate))) || exists(dirfd, candidate)) continue;
            aside = candidate;
        }
        if (aside.empty()) {
            undo();
            return core::fail("cannot keep your file " + root.display(t.path) + " aside: no free name for it");
        }
        if (::renameat(dirfd, leaf.c_str(), dirfd, aside.c_str()) != 0) {
            // Built before undo(), whose own system calls can overwrite errno.
            auto failure = systemError("rename", root.display(t.path));
            undo();
            return core::wrapped("cannot keep your file " + root.display(t.path) + " aside", failure);
        }
        taken.insert(foldedKey(joined(dir, aside)));
        kept.push_back({t.path, joined(dir, aside)});
    }
    return kept;
}

// An entry whose parent cannot be opened or whose old name is occupied stays under its aside name,
// and the remaining ones are still tried.
void putPlayerFilesBack(const InstallRoot& root, const std::vector<KeptAside>& kept) {
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        auto parent = root.openParent(it->path, false);
        if (!parent) continue;
        // For a file at the top of the install directory rfind gives npos, and npos + 1 wraps to
        // 0, so the whole string is the name.
        const std::string aside = it->keptAs.substr(it->keptAs.rfind('/') + 1);
        // Only onto a free name: whatever has appeared there since is not ours to replace.
        if (exists(parent->first.get(), parent->second)) continue;
        ::renameat(parent->first.get(), aside.c_str(), parent->first.get(), parent->second.c_str());
    }
}

}  // namespace updater
