// Moving a staged build into place. The whole commit is written to a journal
// before the first rename, so that a commit cut short (a crash, a kill, a
// power cut) is completed by whoever opens the install directory next: the
// directory then holds the old build until the journal exists and the new one
// once it has been carried out, never a mixture anyone gets to start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "updater/beneath.hpp"
#include "updater/install_plan.hpp"
#include "updater/install_record.hpp"

namespace updater {

// Fails, before anything is fetched or written, when a target of `plan` would
// have to pass a symbolic link the installed build did not put there, or when
// something the launcher does not own stands where a target goes.
core::Status checkTargets(const InstallRoot& root, const InstallPlan& plan);

// Room an installation of `plan` takes on the volume besides what is there:
// its staged files (when `staging`), and what the commit itself makes (the
// directories, the links, the journal, the new record).
struct VolumeNeed {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;  // files and folders
};
VolumeNeed spaceNeeded(const InstallRoot& root, const InstallPlan& plan, bool staging);

// Fails with "not enough disk space: ..." when the volume lacks `need`.
core::Status requireRoom(const InstallRoot& root, const VolumeNeed& need);

// Commits `plan`, whose staged targets are all complete in the staging
// directory, and writes `record` as the installed build's. Runs `onCommitted`
// with the record's version once the new build is in place, then removes the
// journal and the staging directory.
// A staged file that is missing, or too little room for what the commit
// makes, fails it before the journal exists. A file that cannot be put in
// place once it has begun (its staged copy taken away) fails it after every
// other step is done, with the record leaving that file out.
// `afterStep`, when given, is told how many steps are done: 0 once the
// journal is written, then after each removal, directory, rename or link.
core::Status commitInstall(const InstallRoot& root, const InstallPlan& plan, const InstallRecord& record,
                           const std::function<void(const InstallRecord&)>& onCommitted,
                           const std::function<void(std::size_t)>& afterStep = {});

// Whether a commit in `installDir` was begun and not completed: the
// directory may then hold parts of two builds.
bool commitPending(const std::string& installDir);

// Completes a commit that was cut short, if any. Returns the record of the
// build it completed, nothing when there was no journal. A file that cannot
// be put in place fails it as in commitInstall, and the journal is done
// with all the same: the next installation fetches that file.
core::Result<std::optional<InstallRecord>> completePendingCommit(const InstallRoot& root);

// Removes the staging directory and what it holds (files staged for a build
// that will not be installed).
void removeStaging(const InstallRoot& root);

}  // namespace updater
