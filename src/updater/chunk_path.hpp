// When an installation goes by the build's chunk manifest rather than by
// its archive.
#pragma once

#include "updater/records.hpp"

namespace updater {

// The build has a manifest, and either no release check stands over it
// (the launcher trusts no release key) or the signed statement that passed
// the check covers it: its index digest, which the check matched with the
// answer's, is the manifest's. A statement that names only the format-1
// index vouches for the archive, not for the chunks.
bool takesChunkPath(const LatestInfo& build, bool releaseChecked);

}  // namespace updater
