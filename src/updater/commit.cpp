#include "updater/commit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "core/file_sync.hpp"
#include "updater/install_layout.hpp"
#include "updater/staged_file.hpp"

namespace updater {
namespace {

constexpr std::size_t kJournalLimit = 512u << 20;

std::string launcherPath(std::string_view name) { return std::string(kLauncherDir) + "/" + std::string(name); }

mode_t processUmask() {
    static const mode_t mask = [] {
        // Read without changing it: setting the umask to read it back would
        // race with every other thread creating a file.
#ifdef __linux__
        FileDescriptor fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
        if (fd) {
            char buffer[4096];
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
            if (n > 0) {
                buffer[n] = '\0';
                if (const char* line = std::strstr(buffer, "Umask:")) return static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
            }
        }
#endif
        return static_cast<mode_t>(022);
    }();
    return mask;
}

// The commit's steps, in the order they are carried out. Every step can be
// carried out again after a crash with the same result.
struct Journal {
    InstallRecord record;
    std::vector<std::string> removals;
    struct Step {
        std::string op;  // "dir", "file", "chmod", "link"
        std::string path;
        std::string staged;
        std::uint32_t mode = 0;
    };
    std::vector<Step> steps;
};

std::string serializeJournal(const Journal& journal) {
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& s : journal.steps)
        steps.push_back({{"op", s.op}, {"path", s.path}, {"staged", s.staged}, {"mode", s.mode}});
    nlohmann::json j{{"format", 1},
                     {"record", nlohmann::json::parse(serializeRecord(journal.record))},
                     {"removals", journal.removals},
                     {"steps", std::move(steps)}};
    return j.dump();
}

core::Result<Journal> parseJournal(std::string_view text) {
    try {
        auto j = nlohmann::json::parse(text);
        if (j.at("format").get<int>() != 1) return core::fail("unknown journal format");
        auto record = parseRecord(j.at("record").dump());
        if (!record) return core::fail(record.error());
        Journal journal;
        journal.record = std::move(*record);
        journal.removals = j.at("removals").get<std::vector<std::string>>();
        for (const auto& s : j.at("steps")) {
            Journal::Step step{s.at("op").get<std::string>(), s.at("path").get<std::string>(),
                               s.at("staged").get<std::string>(), s.at("mode").get<std::uint32_t>()};
            if (step.path.empty() || step.path.starts_with('/') || isReservedName(step.path) ||
                step.staged.find('/') != std::string::npos)
                return core::fail("invalid step in the install journal");
            journal.steps.push_back(std::move(step));
        }
        for (const auto& r : journal.removals)
            if (r.empty() || r.starts_with('/') || isReservedName(r)) return core::fail("invalid removal in the install journal");
        return journal;
    } catch (const std::exception& e) {
        return core::fail(std::string("damaged install journal: ") + e.what());
    }
}

Journal journalOf(const InstallPlan& plan, const InstallRecord& record) {
    Journal journal;
    journal.record = record;
    journal.removals = plan.removals;
    for (const auto& t : plan.targets) {
        switch (t.entry.kind) {
            case archive::EntryKind::Directory:
                journal.steps.push_back({"dir", t.path, "", 0});
                break;
            case archive::EntryKind::File:
                if (t.action == TargetAction::Stage) journal.steps.push_back({"file", t.path, t.stagedName, t.entry.mode});
                if (t.action == TargetAction::Chmod) journal.steps.push_back({"chmod", t.path, "", t.entry.mode});
                break;
            case archive::EntryKind::Symlink:
                break;
        }
    }
    // Links last, once every file they may name is in place.
    for (const auto& t : plan.targets)
        if (t.entry.kind == archive::EntryKind::Symlink && t.action == TargetAction::Stage)
            journal.steps.push_back({"link", t.path, t.stagedName, 0});
    return journal;
}

core::Status removeRecorded(const InstallRoot& root, const std::string& path) {
    auto parent = root.openParent(path, false);
    if (!parent) return {};  // gone already, or behind something that is not ours to pass
    if (::unlinkat(parent->first.get(), parent->second.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR &&
        errno != EPERM)
        return core::fail(systemError("remove", root.display(path)));
    return {};
}

core::Status carryOut(const InstallRoot& root, int stagingFd, const Journal::Step& step) {
    if (step.op == "dir") {
        // A directory entry that cannot be made (a file of the player's is
        // there) is no failure: entries inside it were refused when planned.
        (void)root.openDirectory(step.path, true);
        return {};
    }
    auto parent = root.openParent(step.path, true);
    if (!parent) return core::fail(parent.error());
    const int dirfd = parent->first.get();
    const std::string& leaf = parent->second;
    if (step.op == "file") {
        if (::renameat(stagingFd, step.staged.c_str(), dirfd, leaf.c_str()) != 0) {
            // Moved already by the attempt this one completes.
            if (errno == ENOENT && !isStaged(stagingFd, step.staged)) return {};
            return core::fail(systemError("rename", root.display(step.path)));
        }
        return {};
    }
    if (step.op == "chmod") {
        const mode_t mode = static_cast<mode_t>(step.mode & 07777) & ~processUmask();
        FileDescriptor fd(::openat(dirfd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd || ::fchmod(fd.get(), (mode & 0777) ? mode : 0666 & ~processUmask()) != 0)
            return core::fail(systemError("chmod", root.display(step.path)));
        return {};
    }
    if (step.op == "link") {
        auto text = readFileAt(stagingFd, step.staged, 4096);
        if (!text) {
            if (!isStaged(stagingFd, step.staged)) return {};  // made already
            return core::fail(text.error());
        }
        // Made beside its place and renamed over it, so an earlier link or
        // file there is replaced in one step and never followed.
        const std::string temporary = "." + leaf + ".link-tmp";
        ::unlinkat(dirfd, temporary.c_str(), 0);
        if (::symlinkat(text->c_str(), dirfd, temporary.c_str()) != 0)
            return core::fail(systemError("symlink", root.display(step.path)));
        if (::renameat(dirfd, temporary.c_str(), dirfd, leaf.c_str()) != 0) {
            auto e = systemError("rename", root.display(step.path));
            ::unlinkat(dirfd, temporary.c_str(), 0);
            return core::fail(e);
        }
        ::unlinkat(stagingFd, step.staged.c_str(), 0);
        return {};
    }
    return core::fail("unknown step \"" + step.op + "\" in the install journal");
}

core::Status carryOutJournal(const InstallRoot& root, const Journal& journal,
                             const std::function<void(std::size_t)>& afterStep = {}) {
    auto staging = openStagingDirectory(root);
    if (!staging) return core::fail(staging.error());
    std::size_t done = 0;
    for (const auto& path : journal.removals) {
        if (auto removed = removeRecorded(root, path); !removed) return removed;
        if (afterStep) afterStep(++done);
    }
    for (const auto& step : journal.steps) {
        if (auto carried = carryOut(root, staging->get(), step); !carried) return carried;
        if (afterStep) afterStep(++done);
    }
    return writeInstallRecord(root, journal.record);
}

void finishCommit(const InstallRoot& root) {
    if (auto dir = root.openDirectory(kLauncherDir, false)) ::unlinkat(dir->get(), std::string(kJournalFile).c_str(), 0);
    removeStaging(root);
}

}  // namespace

void removeStaging(const InstallRoot& root) {
    auto dir = root.openDirectory(kLauncherDir, false);
    if (!dir) return;
    const std::string name(kStagingDir);
    int fd = ::openat(dir->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // The staging directory is flat: only files the launcher made.
    if (DIR* listing = ::fdopendir(fd)) {
        while (dirent* e = ::readdir(listing)) {
            std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            ::unlinkat(fd, e->d_name, 0);
        }
        ::closedir(listing);
    } else {
        ::close(fd);
    }
    ::unlinkat(dir->get(), name.c_str(), AT_REMOVEDIR);
}

core::Status checkTargets(const InstallRoot& root, const InstallPlan& plan) {
    const std::set<std::string> removed(plan.removals.begin(), plan.removals.end());
    std::set<std::string> checked;  // directories already known to be fine
    for (const auto& t : plan.targets) {
        if (t.action == TargetAction::Keep && t.entry.kind != archive::EntryKind::Directory) continue;
        const bool directory = t.entry.kind == archive::EntryKind::Directory;
        // Each directory on the way, from the top: a link there is followed by
        // nothing the launcher does, so it stops the installation now, before
        // anything is fetched, unless it is an installed file about to go.
        std::string deepest;  // the deepest directory on the way that exists
        bool blocked = false;
        for (std::size_t slash = t.path.find('/'); slash != std::string::npos; slash = t.path.find('/', slash + 1)) {
            const std::string prefix = t.path.substr(0, slash);
            if (checked.contains(prefix)) {
                deepest = prefix;
                continue;
            }
            struct stat st {};
            if (::fstatat(root.fd(), prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;  // made at commit
            if (removed.contains(prefix)) break;
            if (S_ISLNK(st.st_mode)) {
                if (directory) {  // a directory that cannot be made is no failure; nothing goes through it
                    blocked = true;
                    break;
                }
                return core::fail(linkInTheWay(root.display(prefix)));
            }
            if (!S_ISDIR(st.st_mode)) {
                if (directory) {
                    blocked = true;
                    break;
                }
                return core::fail("cannot install \"" + t.path + "\": " + root.display(prefix) +
                                  " is a file, not a directory");
            }
            checked.insert(prefix);
            deepest = prefix;
        }
        if (blocked || directory) continue;
        struct stat st {};
        if (::fstatat(root.fd(), t.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            return core::fail("cannot install \"" + t.path + "\": a directory is in the way");
        // A rename into a directory the launcher may not write would fail in
        // the middle of the commit; found now, nothing is begun.
        const char* where = deepest.empty() ? "." : deepest.c_str();
        if (::faccessat(root.fd(), where, W_OK | X_OK, AT_EACCESS) != 0 && errno == EACCES)
            return core::fail("cannot install \"" + t.path + "\": no permission to write in " + root.display(deepest));
    }
    return {};
}

core::Status commitInstall(const InstallRoot& root, const InstallPlan& plan, const InstallRecord& record,
                           const std::function<void(const InstallRecord&)>& onCommitted,
                           const std::function<void(std::size_t)>& afterStep) {
    if (auto checked = checkTargets(root, plan); !checked) return checked;
    auto staging = openStagingDirectory(root);
    if (!staging) return core::fail(staging.error());
    // The staged bytes reach the disk before the journal that promises them.
    // Only this installation's files are flushed: a flush of the whole volume
    // would wait for whatever else is being written there.
    for (const auto& t : plan.targets) {
        if (t.action != TargetAction::Stage) continue;
        FileDescriptor staged(::openat(staging->get(), t.stagedName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (staged) core::syncData(staged.get());
    }
    core::syncFile(staging->get());

    const Journal journal = journalOf(plan, record);
    auto dir = root.openDirectory(kLauncherDir, true);
    if (!dir) return core::fail(dir.error());
    if (auto written = replaceFileAt(dir->get(), std::string(kJournalFile), serializeJournal(journal),
                                     root.display(launcherPath(kJournalFile)));
        !written)
        return written;

    if (afterStep) afterStep(0);
    if (auto done = carryOutJournal(root, journal, afterStep); !done) return core::wrapped("commit failed", done.error());
    if (onCommitted) onCommitted(journal.record);
    finishCommit(root);
    return {};
}

core::Result<std::optional<InstallRecord>> completePendingCommit(const InstallRoot& root) {
    auto dir = root.openDirectory(kLauncherDir, false);
    if (!dir) return std::optional<InstallRecord>();
    struct stat st {};
    if (::fstatat(dir->get(), std::string(kJournalFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return std::optional<InstallRecord>();
    auto text = readFileAt(dir->get(), std::string(kJournalFile), kJournalLimit);
    if (!text) return core::fail(text.error());
    auto journal = parseJournal(*text);
    if (!journal) {
        // A journal is renamed into place whole, so a damaged one was not written by us.
        ::unlinkat(dir->get(), std::string(kJournalFile).c_str(), 0);
        return std::optional<InstallRecord>();
    }
    if (auto done = carryOutJournal(root, *journal); !done)
        return core::wrapped("failed to complete the interrupted installation", done.error());
    finishCommit(root);
    return std::optional<InstallRecord>(std::move(journal->record));
}

}  // namespace updater
