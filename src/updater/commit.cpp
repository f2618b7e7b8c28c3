#include "updater/commit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/sha256.hpp"
#include "updater/digest.hpp"
#include "updater/disk_space.hpp"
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
// carried out again after a crash with the same result, and tells a step
// already done from one that can no longer be done.
struct Journal {
    InstallRecord record;
    std::vector<std::string> removals;
    struct Step {
        std::string op;  // "dir", "file", "chmod", "link"
        std::string path;
        std::string staged;
        std::uint32_t mode = 0;
        // The staged file's inode number when the journal was written: a
        // rename keeps it, so a target that has it is the file this step put
        // there. 0 when unknown (links, which are made anew).
        std::uint64_t ino = 0;
    };
    std::vector<Step> steps;
};

std::string serializeJournal(const Journal& journal) {
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& s : journal.steps) {
        nlohmann::json step{{"op", s.op}, {"path", s.path}, {"staged", s.staged}, {"mode", s.mode}};
        if (s.ino != 0) step["ino"] = s.ino;
        steps.push_back(std::move(step));
    }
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
                               s.at("staged").get<std::string>(), s.at("mode").get<std::uint32_t>(),
                               s.value("ino", std::uint64_t{0})};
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

Journal journalOf(const InstallPlan& plan, const InstallRecord& record,
                  const std::map<std::string, std::uint64_t>& stagedInodes) {
    Journal journal;
    journal.record = record;
    journal.removals = plan.removals;
    auto inodeOf = [&](const std::string& staged) {
        auto it = stagedInodes.find(staged);
        return it == stagedInodes.end() ? std::uint64_t{0} : it->second;
    };
    for (const auto& t : plan.targets) {
        switch (t.entry.kind) {
            case archive::EntryKind::Directory:
                journal.steps.push_back({"dir", t.path, "", 0, 0});
                break;
            case archive::EntryKind::File:
                if (t.action == TargetAction::Stage)
                    journal.steps.push_back({"file", t.path, t.stagedName, t.entry.mode, inodeOf(t.stagedName)});
                if (t.action == TargetAction::Chmod) journal.steps.push_back({"chmod", t.path, "", t.entry.mode, 0});
                break;
            case archive::EntryKind::Symlink:
                break;
        }
    }
    // Links last, once every file they may name is in place.
    for (const auto& t : plan.targets)
        if (t.entry.kind == archive::EntryKind::Symlink && t.action == TargetAction::Stage)
            journal.steps.push_back({"link", t.path, t.stagedName, 0, 0});
    return journal;
}

// The names in the directory `fd` (itself left open and unmoved).
std::optional<std::vector<std::string>> namesIn(int fd) {
    const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return std::nullopt;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(listing)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(listing);
    return names;
}

// Whether the directory `fd` at `path` holds nothing but installed files the
// commit removes, and directories of such: once those are gone it can make
// way for a file or a link of the new build.
bool emptiedByRemovals(int fd, const std::string& path, const std::set<std::string>& removed) {
    auto names = namesIn(fd);
    if (!names) return false;
    for (const auto& name : *names) {
        const std::string child = path + "/" + name;
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (!S_ISDIR(st.st_mode)) {
            if (!removed.contains(child)) return false;
            continue;
        }
        FileDescriptor sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub || !emptiedByRemovals(sub.get(), child, removed)) return false;
    }
    return true;
}

// Removes the directory `name` of `dirfd` if nothing but empty directories
// are left in it.
bool removeEmptyTree(int dirfd, const std::string& name) {
    FileDescriptor fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    auto names = namesIn(fd.get());
    if (!names) return false;
    for (const auto& child : *names) {
        struct stat st {};
        if (::fstatat(fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
        if (!removeEmptyTree(fd.get(), child)) return false;
    }
    return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0;
}

// The directories a commit makes, found before it begins.
struct DirectoryPlan {
    std::vector<std::string> early;  // missing now: made before the journal is written, parents first
    std::size_t late = 0;            // where an installed file stands that the commit removes first
};

DirectoryPlan planDirectories(const InstallRoot& root, const InstallPlan& plan) {
    const std::set<std::string> removed(plan.removals.begin(), plan.removals.end());
    enum class State { Present, Missing, BehindRemoval, Blocked };
    std::map<std::string, State> state;
    std::set<std::string> early;
    std::set<std::string> late;
    for (const auto& t : plan.targets) {
        const bool directory = t.entry.kind == archive::EntryKind::Directory;
        if (!directory && t.action != TargetAction::Stage) continue;
        std::vector<std::string> chain;
        for (std::size_t slash = t.path.find('/'); slash != std::string::npos; slash = t.path.find('/', slash + 1))
            chain.push_back(t.path.substr(0, slash));
        if (directory) chain.push_back(t.path);
        std::optional<State> inherited;  // below a directory that is missing, everything is
        for (const auto& d : chain) {
            State s;
            if (inherited) {
                s = *inherited;
            } else if (auto known = state.find(d); known != state.end()) {
                s = known->second;
            } else {
                // Walked from the top, so a link on the way is met (and stops
                // the walk) before anything is looked up through it.
                struct stat st {};
                if (::fstatat(root.fd(), d.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    s = errno == ENOENT ? State::Missing : State::Blocked;
                else if (S_ISDIR(st.st_mode))
                    s = State::Present;
                else if (removed.contains(d))
                    s = State::BehindRemoval;
                else
                    s = State::Blocked;  // refused by checkTargets, or a directory entry that is not made
            }
            state[d] = s;
            if (s == State::Blocked) break;
            if (s == State::Missing) {
                early.insert(d);
                inherited = s;
            } else if (s == State::BehindRemoval) {
                late.insert(d);
                inherited = s;
            }
        }
    }
    // A set orders every path after the paths it starts with: parents first.
    return {std::vector<std::string>(early.begin(), early.end()), late.size()};
}

// Removes the directories `made` (parents first) again.
void removeMade(const InstallRoot& root, const std::vector<std::string>& made) {
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        if (auto parent = root.openParent(*it, false)) ::unlinkat(parent->first.get(), parent->second.c_str(), AT_REMOVEDIR);
}

// Makes the directories a commit needs before its journal exists, so that a
// full volume stops the installation while the old build is still whole.
// Returns those it made; on failure, removes them again.
core::Result<std::vector<std::string>> makeDirectoriesEarly(const InstallRoot& root,
                                                            const std::vector<std::string>& directories) {
    std::vector<std::string> made;
    for (const auto& d : directories) {
        auto parent = root.openParent(d, false);
        if (!parent) {
            removeMade(root, made);
            return core::fail(parent.error());
        }
        if (::mkdirat(parent->first.get(), parent->second.c_str(), 0755) != 0) {
            if (errno == EEXIST) continue;
            auto e = systemError("mkdir", root.display(d));
            removeMade(root, made);
            return core::fail(e);
        }
        made.push_back(d);
    }
    return made;
}

// Whether the entry `leaf` of `dirfd` is what `step` puts there: the very
// file that was staged, or (on a volume that does not keep inode numbers) a
// file or link with the recorded bytes.
bool holdsStepResult(int dirfd, const std::string& leaf, const Journal::Step& step, const std::string& digest) {
    struct stat st {};
    if (::fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    crypto::Sha256 hash;
    if (step.op == "link") {
        if (!S_ISLNK(st.st_mode) || digest.empty()) return false;
        char target[4097];
        const ssize_t n = ::readlinkat(dirfd, leaf.c_str(), target, sizeof target - 1);
        if (n < 0) return false;
        hash.update(std::span<const char>(target, static_cast<std::size_t>(n)));
        return sameDigest(digest, hash.finishHex());
    }
    if (!S_ISREG(st.st_mode)) return false;
    if (step.ino != 0 && static_cast<std::uint64_t>(st.st_ino) == step.ino) return true;
    if (digest.empty()) return false;
    FileDescriptor fd(::openat(dirfd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        hash.update(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
    }
    return sameDigest(digest, hash.finishHex());
}

// What carrying out one step came to, short of an error that stops the commit.
struct StepOutcome {
    std::optional<std::string> unplaced;  // why the step's file could not be put in place
};

struct Carrier {
    const InstallRoot& root;
    int stagingFd;
    const Journal& journal;
    std::map<std::string, std::string> digests;            // path -> recorded SHA-256
    std::map<std::string, const Journal::Step*> placedBy;  // folded path -> the step that puts a file or link there

    Carrier(const InstallRoot& r, int staging, const Journal& j) : root(r), stagingFd(staging), journal(j) {
        for (const auto& f : j.record.files) digests[f.path] = f.sha256;
        for (const auto& s : j.steps)
            if (s.op == "file" || s.op == "link") placedBy[foldedKey(s.path)] = &s;
    }

    std::string digestOf(const std::string& path) const {
        auto it = digests.find(path);
        return it == digests.end() ? std::string() : it->second;
    }

    // Done: its staged file is gone and its target holds what was staged.
    bool done(const Journal::Step& step) const {
        if (isStaged(stagingFd, step.staged)) return false;
        auto parent = root.openParent(step.path, false);
        return parent && holdsStepResult(parent->first.get(), parent->second, step, digestOf(step.path));
    }

    core::Status remove(const std::string& path) const {
        auto parent = root.openParent(path, false);
        if (!parent) return {};  // gone already, or behind something that is not ours to pass
        const int dirfd = parent->first.get();
        const std::string& leaf = parent->second;
        // A file that comes back under another letter case: on a volume that
        // ignores case the old name is the new file once that is in place,
        // and removing it again would remove the new build's file.
        if (auto twin = placedBy.find(foldedKey(path)); twin != placedBy.end() && twin->second->path != path) {
            struct stat here {}, there {};
            auto other = root.openParent(twin->second->path, false);
            if (::fstatat(dirfd, leaf.c_str(), &here, AT_SYMLINK_NOFOLLOW) == 0 && other &&
                ::fstatat(other->first.get(), other->second.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                here.st_dev == there.st_dev && here.st_ino == there.st_ino && done(*twin->second))
                return {};
        }
        if (::unlinkat(dirfd, leaf.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
            return core::fail(systemError("remove", root.display(path)));
        return {};
    }

    static std::string missing(const std::string& path) { return "staged file of \"" + path + "\" is missing"; }
    static std::string directoryInTheWay(const std::string& path) {
        return "cannot install \"" + path + "\": a directory is in the way";
    }
    static bool directoryThere(int err) { return err == EISDIR || err == ENOTEMPTY || err == EEXIST; }

    // What stands on the way to `path`, its folders taken from the top.
    enum class Way { Open, Missing, Blocked };
    Way wayTo(const std::string& path) const {
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            struct stat st {};
            if (::fstatat(root.fd(), path.substr(0, slash).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return errno == ENOENT ? Way::Missing : Way::Open;
            if (!S_ISDIR(st.st_mode)) return Way::Blocked;
        }
        return Way::Open;
    }

    core::Result<StepOutcome> carryOut(const Journal::Step& step) const {
        if (step.op == "dir") {
            // A directory entry that cannot be made (a file of the player's is
            // there) is no failure: entries inside it were refused when planned.
            (void)root.openDirectory(step.path, true);
            return StepOutcome{};
        }
        const bool chmod = step.op == "chmod";
        // A missing folder is made (one the removals made way for); a chmod
        // makes none, as the file it is for is gone with it.
        auto parent = root.openParent(step.path, !chmod);
        if (!parent) {
            const Way way = wayTo(step.path);
            if (chmod && way != Way::Open) return StepOutcome{};
            // A link or a file put on the way since the plan: nothing may be
            // written through it, now or at any later attempt.
            if (way == Way::Blocked) return StepOutcome{parent.error().message()};
            return core::fail(parent.error());
        }
        const int dirfd = parent->first.get();
        const std::string& leaf = parent->second;
        if (step.op == "file") {
            if (::renameat(stagingFd, step.staged.c_str(), dirfd, leaf.c_str()) == 0) return StepOutcome{};
            const int err = errno;
            if (err == ENOENT && !isStaged(stagingFd, step.staged)) {
                // Moved already by the attempt this one completes, or taken
                // away by something else.
                if (holdsStepResult(dirfd, leaf, step, digestOf(step.path))) return StepOutcome{};
                return StepOutcome{missing(step.path)};
            }
            errno = err;
            if (directoryThere(err)) {
                // A directory of the old build, emptied by the removals.
                if (!removeEmptyTree(dirfd, leaf)) return StepOutcome{directoryInTheWay(step.path)};
                if (::renameat(stagingFd, step.staged.c_str(), dirfd, leaf.c_str()) == 0) return StepOutcome{};
            }
            return core::fail(systemError("rename", root.display(step.path)));
        }
        if (step.op == "chmod") {
            FileDescriptor fd(::openat(dirfd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
            struct stat st {};
            // Gone, or something else in its place: nothing of the build is
            // there to give a mode to. The record still names the file, so a
            // verification finds it missing.
            if (!fd && (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)) return StepOutcome{};
            if (fd && ::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode)) return StepOutcome{};
            const mode_t mode = static_cast<mode_t>(step.mode & 07777) & ~processUmask();
            if (!fd || ::fchmod(fd.get(), (mode & 0777) ? mode : 0666 & ~processUmask()) != 0)
                return core::fail(systemError("chmod", root.display(step.path)));
            return StepOutcome{};
        }
        if (step.op == "link") {
            auto text = readFileAt(stagingFd, step.staged, 4096);
            if (!text) {
                if (!isStaged(stagingFd, step.staged)) {
                    if (holdsStepResult(dirfd, leaf, step, digestOf(step.path))) return StepOutcome{};  // made already
                    return StepOutcome{missing(step.path)};
                }
                return core::fail(text.error());
            }
            // Made beside its place and renamed over it, so an earlier link or
            // file there is replaced in one step and never followed.
            const std::string temporary = "." + leaf + ".link-tmp";
            ::unlinkat(dirfd, temporary.c_str(), 0);
            if (::symlinkat(text->c_str(), dirfd, temporary.c_str()) != 0)
                return core::fail(systemError("symlink", root.display(step.path)));
            bool moved = ::renameat(dirfd, temporary.c_str(), dirfd, leaf.c_str()) == 0;
            if (!moved && directoryThere(errno)) {
                if (!removeEmptyTree(dirfd, leaf)) {
                    ::unlinkat(dirfd, temporary.c_str(), 0);
                    return StepOutcome{directoryInTheWay(step.path)};
                }
                moved = ::renameat(dirfd, temporary.c_str(), dirfd, leaf.c_str()) == 0;
            }
            if (!moved) {
                auto e = systemError("rename", root.display(step.path));
                ::unlinkat(dirfd, temporary.c_str(), 0);
                return core::fail(e);
            }
            ::unlinkat(stagingFd, step.staged.c_str(), 0);
            return StepOutcome{};
        }
        return core::fail("unknown step \"" + step.op + "\" in the install journal");
    }
};

// Carries out the journal and writes the record. An error that stops it
// leaves the journal for the next attempt. A file that could not be put in
// place (its staged copy is gone, a player's folder stands there) does not
// stop it: every other step is carried out, the record leaves that file out
// so that the next installation fetches it, and the reasons are returned.
core::Result<std::vector<std::string>> carryOutJournal(const InstallRoot& root, const Journal& journal,
                                                       const std::function<void(std::size_t)>& afterStep = {}) {
    auto staging = openStagingDirectory(root);
    if (!staging) return core::fail(staging.error());
    const Carrier carrier(root, staging->get(), journal);
    std::size_t done = 0;
    for (const auto& path : journal.removals) {
        if (auto removed = carrier.remove(path); !removed) return core::fail(removed.error());
        if (afterStep) afterStep(++done);
    }
    std::vector<std::string> unplaced;
    std::set<std::string> leftOut;
    for (const auto& step : journal.steps) {
        auto carried = carrier.carryOut(step);
        if (!carried) return core::fail(carried.error());
        if (carried->unplaced) {
            unplaced.push_back(*carried->unplaced);
            leftOut.insert(step.path);
        }
        if (afterStep) afterStep(++done);
    }
    InstallRecord record = journal.record;
    std::erase_if(record.files, [&](const RecordedFile& f) { return leftOut.contains(f.path); });
    if (auto written = writeInstallRecord(root, record); !written) return core::fail(written.error());
    return unplaced;
}

core::Error unplacedError(const std::vector<std::string>& unplaced) {
    std::string text = unplaced.front();
    if (unplaced.size() > 1) text += " (and " + std::to_string(unplaced.size() - 1) + " more)";
    return core::Error(text);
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
        if (::fstatat(root.fd(), t.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            // A folder of the old build that becomes a file or a link (a
            // framework's Versions/Current) makes way once its files are
            // removed; anything else in it stays, and so does the folder.
            auto dir = root.openDirectory(t.path, false);
            if (!dir || !emptiedByRemovals(dir->get(), t.path, removed))
                return core::fail("cannot install \"" + t.path + "\": a directory is in the way");
        }
        // A rename into a directory the launcher may not write would fail in
        // the middle of the commit; found now, nothing is begun.
        const char* where = deepest.empty() ? "." : deepest.c_str();
        if (::faccessat(root.fd(), where, W_OK | X_OK, AT_EACCESS) != 0 && errno == EACCES)
            return core::fail("cannot install \"" + t.path + "\": no permission to write in " + root.display(deepest));
    }
    return {};
}

VolumeNeed spaceNeeded(const InstallRoot& root, const InstallPlan& plan, bool staging) {
    const std::uint64_t unit = allocationUnit(root.path());
    auto blocks = [unit](std::uint64_t bytes) { return (bytes + unit - 1) / unit * unit; };
    VolumeNeed need;
    // The journal and the record name every target; a generous size per name.
    std::uint64_t journalBytes = 512, recordBytes = 512, links = 0;
    std::set<std::string> receiving;  // directories that get new names, and may grow for them
    for (const auto& t : plan.targets) {
        journalBytes += 2 * t.path.size() + 256;
        if (t.entry.kind != archive::EntryKind::Directory) recordBytes += t.path.size() + 160;
        if (t.action != TargetAction::Stage || t.entry.kind == archive::EntryKind::Directory) continue;
        if (staging) {
            need.bytes += blocks(t.entry.size);
            ++need.files;
        }
        if (t.entry.kind == archive::EntryKind::Symlink) ++links;
        const auto slash = t.path.rfind('/');
        receiving.insert(slash == std::string::npos ? std::string() : t.path.substr(0, slash));
    }
    for (const auto& r : plan.removals) journalBytes += r.size() + 8;
    const DirectoryPlan directories = planDirectories(root, plan);
    const std::uint64_t made = directories.early.size() + directories.late + links;
    need.bytes += (made + receiving.size()) * unit + blocks(journalBytes) + blocks(recordBytes);
    // The new journal and record are written beside what they replace; the
    // staging directory and the launcher's own folder may be new too.
    need.files += made + 2 + (staging ? 2 : 0);
    return need;
}

core::Status requireRoom(const InstallRoot& root, const VolumeNeed& need) {
    return requireFreeSpace(root.path(), need.bytes, need.files);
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
    std::map<std::string, std::uint64_t> inodes;
    for (const auto& t : plan.targets) {
        if (t.action != TargetAction::Stage) continue;
        FileDescriptor staged(::openat(staging->get(), t.stagedName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        struct stat st {};
        if (!staged || ::fstat(staged.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return core::wrapped("commit failed", core::Error(Carrier::missing(t.path)));
        inodes[t.stagedName] = static_cast<std::uint64_t>(st.st_ino);
        core::syncData(staged.get());
    }
    core::syncFile(staging->get());

    // Whatever the commit makes is made, or found to have no room, while
    // the old build is still whole: once the journal exists, the commit
    // goes forward only.
    if (auto room = requireRoom(root, spaceNeeded(root, plan, false)); !room) return room;
    auto made = makeDirectoriesEarly(root, planDirectories(root, plan).early);
    if (!made) return core::fail(made.error());

    const Journal journal = journalOf(plan, record, inodes);
    auto dir = root.openDirectory(kLauncherDir, true);
    auto written = dir ? replaceFileAt(dir->get(), std::string(kJournalFile), serializeJournal(journal),
                                       root.display(launcherPath(kJournalFile)))
                       : core::Status(core::fail(dir.error()));
    if (!written) {
        removeMade(root, *made);
        return written;
    }

    if (afterStep) afterStep(0);
    auto done = carryOutJournal(root, journal, afterStep);
    if (!done) return core::wrapped("commit failed", done.error());
    if (!done->empty()) {
        finishCommit(root);
        return core::wrapped("commit failed", unplacedError(*done));
    }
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
    auto done = carryOutJournal(root, *journal);
    if (!done) return core::wrapped("failed to complete the interrupted installation", done.error());
    finishCommit(root);
    if (!done->empty()) return core::wrapped("failed to complete the interrupted installation", unplacedError(*done));
    return std::optional<InstallRecord>(std::move(journal->record));
}

bool commitPending(const std::string& installDir) {
    auto root = InstallRoot::open(installDir, false);
    if (!root) return false;
    auto dir = root->openDirectory(kLauncherDir, false);
    if (!dir) return false;
    struct stat st {};
    return ::fstatat(dir->get(), std::string(kJournalFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace updater
