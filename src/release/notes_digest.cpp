#include "release/notes_digest.hpp"

#include "crypto/sha256.hpp"

namespace release {

std::string notesDigest(std::string_view notes) {
    if (notes.empty()) return {};
    return crypto::sha256Hex(notes);
}

}  // namespace release
