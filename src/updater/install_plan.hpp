// What an installation does: from the new build's entries (its index, or the
// central directory of a downloaded archive) and the record of the installed
// build, which files to stage, which to keep, which to give a new mode and
// which to remove.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/build_index.hpp"
#include "core/error.hpp"
#include "updater/install_record.hpp"

namespace updater {

enum class TargetAction {
    Keep,   // the installed file already has these bytes and this mode
    Chmod,  // the installed file has these bytes; only its mode changes
    Stage,  // fetched or unpacked into the staging directory, then renamed into place
};

struct PlanTarget {
    archive::IndexEntry entry;  // sha256 empty when the build's digests are not known in advance
    std::string path;           // cleaned, relative to the install directory
    std::int64_t position = 0;  // 1-based place of the entry in the archive
    std::string stagedName;     // name in the staging directory (files and links)
    TargetAction action = TargetAction::Stage;
};

struct InstallPlan {
    std::vector<PlanTarget> targets;   // archive order; one per path once letter case is folded
    std::vector<std::string> removals;  // recorded files of the installed build that the new one lacks
    std::int64_t entryCount = 0;        // entries in the archive, directories included
    std::uint64_t stageBytes = 0;       // uncompressed bytes of the targets to stage
    std::uint64_t fetchBytes = 0;       // compressed bytes of the targets to stage
    std::size_t stageCount = 0;
};

// The key under which two names are the same file on a case-insensitive volume.
std::string foldedKey(std::string_view path);

// Plans the installation of `entries` over the build described by
// `installed` (nothing: no record, so everything is staged and nothing is
// removed). Paths whose folded key is in `damaged` are staged even when the
// record says they are current. Fails for an entry that would land outside
// the install directory or in the launcher's own folders, and for entries
// where one would be a directory of another.
core::Result<InstallPlan> planInstall(std::span<const archive::IndexEntry> entries, const InstallRecord* installed,
                                      const std::set<std::string>& damaged = {});

// Turns a target the plan would keep, or only give a new mode, into one that
// is fetched and staged like a changed file.
void stageInstead(InstallPlan& plan, PlanTarget& target);

// The record of the build once `plan` is committed.
InstallRecord recordAfter(const InstallPlan& plan, const std::vector<std::string>& stagedDigests);

// Whether the target text of a link at `path` stays inside the install
// directory however the links it passes resolve: relative, ".." only at its
// start, and not above the install directory.
bool linkTargetAllowed(std::string_view path, std::string_view target);

}  // namespace updater
