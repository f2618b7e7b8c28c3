#include "updater/install_plan.hpp"

#include <map>
#include <unordered_map>

#include "crypto/sha256.hpp"
#include "core/utf8.hpp"
#include "updater/entry_target.hpp"
#include "updater/install_layout.hpp"

namespace updater {
namespace {

// The entry's place below the install directory, or nothing when it climbs out.
std::optional<std::string> relativeTarget(std::string_view name) {
    // A leading "/" is joined like any other name: it does not make the entry absolute.
    while (name.starts_with('/')) name.remove_prefix(1);
    std::string cleaned = cleanPath(name);
    if (cleaned == ".") return std::string();
    if (cleaned == ".." || cleaned.starts_with("../")) return std::nullopt;
    return cleaned;
}

std::string stagedNameOf(const PlanTarget& t) {
    // Named after what the file will hold, so a file staged by an interrupted
    // attempt is taken up again only when it is still wanted as it is.
    crypto::Sha256 h;
    auto add = [&](std::string_view s) {
        h.update(std::span<const char>(s.data(), s.size()));
        h.update(std::span<const char>("\0", 1));
    };
    add(foldedKey(t.path));
    add(t.entry.kind == archive::EntryKind::Symlink ? "link" : "file");
    add(std::to_string(t.entry.mode));
    if (!t.entry.sha256.empty()) {
        add(t.entry.sha256);
    } else {
        add(std::to_string(t.entry.crc32) + ":" + std::to_string(t.entry.size));
    }
    return h.finishHex().substr(0, 40);
}

}  // namespace

std::string foldedKey(std::string_view path) {
    std::string key(path);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

bool linkTargetAllowed(std::string_view path, std::string_view target) {
    if (target.empty() || target.starts_with('/') || target.find('\0') != std::string_view::npos) return false;
    bool leading = true;
    std::size_t ups = 0;
    std::size_t pos = 0;
    while (pos <= target.size()) {
        std::size_t end = target.find('/', pos);
        if (end == std::string_view::npos) end = target.size();
        std::string_view part = target.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!leading) return false;
            ++ups;
            continue;
        }
        leading = false;
    }
    // The link's own directory is `path` without its last component.
    std::size_t depth = 0;
    for (char c : path)
        if (c == '/') ++depth;
    return ups <= depth;
}

core::Result<InstallPlan> planInstall(std::span<const archive::IndexEntry> entries, const InstallRecord* installed,
                                      const std::set<std::string>& damaged) {
    InstallPlan plan;
    plan.entryCount = static_cast<std::int64_t>(entries.size());

    // The last entry of a folded name wins, in its own place of the order.
    std::unordered_map<std::string, std::size_t> lastOf;
    std::vector<std::optional<std::string>> paths(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        // The record and the journal are JSON, which holds names only as UTF-8 text.
        if (!core::isUtf8(e.name)) return core::fail("archive entry name is not valid UTF-8");
        auto rel = relativeTarget(e.name);
        if (!rel)
            return core::fail("archive entry \"" + e.name + "\" would be written outside the install directory");
        if (rel->empty()) {
            if (e.kind == archive::EntryKind::Directory) continue;  // the install directory itself
            return core::fail("archive entry \"" + e.name + "\" has no file name");
        }
        if (isReservedName(*rel))
            return core::fail("archive entry \"" + e.name + "\" uses a name the launcher keeps for itself");
        lastOf[foldedKey(*rel)] = i;
        paths[i] = std::move(rel);
    }

    std::map<std::string, const RecordedFile*> recorded;  // by folded key
    if (installed)
        for (const auto& f : installed->files) recorded[foldedKey(f.path)] = &f;

    std::map<std::string, std::string> leafPaths;  // folded key -> path, for the new build's files and links
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!paths[i]) continue;
        const std::string key = foldedKey(*paths[i]);
        if (lastOf[key] != i) continue;
        PlanTarget t;
        t.action = TargetAction::Keep;
        t.entry = entries[i];
        t.path = *paths[i];
        t.position = static_cast<std::int64_t>(i) + 1;
        if (t.entry.kind != archive::EntryKind::Directory) {
            leafPaths[key] = *paths[i];
            auto it = recorded.find(key);
            const bool sameBytes = it != recorded.end() && !t.entry.sha256.empty() && it->second->path == t.path &&
                                   it->second->symlink == (t.entry.kind == archive::EntryKind::Symlink) &&
                                   it->second->sha256 == t.entry.sha256 && !damaged.contains(key);
            if (sameBytes) {
                t.action = it->second->mode == t.entry.mode || t.entry.kind == archive::EntryKind::Symlink
                               ? TargetAction::Keep
                               : TargetAction::Chmod;
            } else {
                stageInstead(plan, t);
            }
        }
        plan.targets.push_back(std::move(t));
    }

    // A file or link that is also a directory of another target cannot be both.
    for (const auto& t : plan.targets) {
        const std::string key = foldedKey(t.path);
        for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
            if (leafPaths.contains(key.substr(0, slash)))
                return core::fail("archive entries \"" + key.substr(0, slash) + "\" and \"" + t.path +
                                  "\" cannot both be installed: one is a file, the other needs it as a directory");
        }
    }

    if (installed) {
        for (const auto& f : installed->files) {
            const std::string key = foldedKey(f.path);
            // Removed when the new build lacks it, and also when it comes back
            // under another letter case, so that on a case-sensitive volume the
            // old name does not linger beside the new one.
            auto kept = leafPaths.find(key);
            if (kept == leafPaths.end() || kept->second != f.path) plan.removals.push_back(f.path);
        }
    }
    return plan;
}

void stageInstead(InstallPlan& plan, PlanTarget& target) {
    if (target.action == TargetAction::Stage) return;
    target.action = TargetAction::Stage;
    target.stagedName = stagedNameOf(target);
    plan.stageBytes += target.entry.size;
    plan.fetchBytes += target.entry.compressedSize;
    ++plan.stageCount;
}

InstallRecord recordAfter(const InstallPlan& plan, const std::vector<std::string>& stagedDigests) {
    InstallRecord record;
    for (std::size_t i = 0; i < plan.targets.size(); ++i) {
        const auto& t = plan.targets[i];
        if (t.entry.kind == archive::EntryKind::Directory) continue;
        RecordedFile f;
        f.path = t.path;
        f.symlink = t.entry.kind == archive::EntryKind::Symlink;
        f.size = t.entry.size;
        f.mode = f.symlink ? 0777 : t.entry.mode;
        f.sha256 = i < stagedDigests.size() && !stagedDigests[i].empty() ? stagedDigests[i] : t.entry.sha256;
        record.files.push_back(std::move(f));
    }
    return record;
}

}  // namespace updater
