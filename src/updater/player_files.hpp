// Files of the player's (saves, mods, a config edited by hand, anything the
// install record does not list) that stand where a new build puts one of
// its own. They are never overwritten: each is renamed beside its place
// to "NAME.player-N" before the commit, and the installation tells which.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "updater/beneath.hpp"
#include "updater/install_plan.hpp"
#include "updater/install_record.hpp"

namespace updater {

struct KeptAside {
    std::string path;    // where the player's file was, relative to the install directory
    std::string keptAs;  // where it is now, in the same directory
};

// Renames aside every file of the player's at a path `plan` will write,
// judged against `installed` (the record of the build being replaced;
// nothing: no file there is the launcher's). A file with exactly the bytes
// `next` records for that path is left to be replaced: nothing of the
// player's is lost. N is the smallest number that names nothing, neither on
// disk nor in either build. On failure nothing stays renamed.
core::Result<std::vector<KeptAside>> keepPlayerFilesAside(const InstallRoot& root, const InstallPlan& plan,
                                                          const InstallRecord& next, const InstallRecord* installed);

// Gives the files back their names, when a commit did not begin after all.
void putPlayerFilesBack(const InstallRoot& root, const std::vector<KeptAside>& kept);

}  // namespace updater
