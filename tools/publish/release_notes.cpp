#include "release_notes.hpp"

#include <fstream>

#include "core/utf8.hpp"

namespace publish {

core::Result<std::string> readNotes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return core::fail("cannot read the notes file " + path);
    // One byte past the limit is enough to know it is too long.
    std::string text(kMaxNotesBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return core::fail("cannot read the notes file " + path);
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxNotesBytes)
        return core::fail("the notes in " + path + " are longer than " + std::to_string(kMaxNotesBytes) + " bytes");
    if (!core::isUtf8(text)) return core::fail("the notes in " + path + " are not UTF-8 text");
    return text;
}

}  // namespace publish
