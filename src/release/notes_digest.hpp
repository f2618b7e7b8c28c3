// The digest a release statement gives for a build's patch notes.
#pragma once

#include <string>
#include <string_view>

namespace release {

// SHA-256 of the notes' bytes as lower-case hexadecimal; empty text for no
// notes, as a statement without notes carries no digest.
std::string notesDigest(std::string_view notes);

}  // namespace release
