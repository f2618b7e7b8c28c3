// What the launcher remembers, in the install's hidden folder, of the
// releases it installed there: the highest statement sequence accepted on
// each channel (rollback protection) and the installed build's patch notes.
// Both belong to the install rather than to the launcher's settings: another
// install folder has its own history, and removing the game forgets both,
// as it forgets the install record that held the one sequence before.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "release/sequence_memory.hpp"

namespace app {

// ".tarvine/sequences.json". An install from before channels has only its
// record's sequence, which was accepted on live. Read before an installation
// (whose record then names the new release, on whichever channel), saved after it.
release::SequenceMemory acceptedSequences(const std::string& installDir);
core::Status saveSequences(const std::string& installDir, const release::SequenceMemory& memory);

// ".tarvine/notes.json": the notes of the build installed as `version`; ""
// when the folder holds none for that version (an install by an earlier launcher).
std::string installedNotes(const std::string& installDir, const std::string& version);
core::Status keepNotes(const std::string& installDir, const std::string& version, const std::string& notes);

}  // namespace app
