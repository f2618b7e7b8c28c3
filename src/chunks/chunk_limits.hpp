// The one bound every part of the chunk code agrees on.
#pragma once

#include <cstdint>

namespace chunks {

// No chunk is larger than this, whatever chunker settings made it: the
// decoder allocates a chunk's declared size before it inflates anything, so
// this is the most a manifest can make a launcher allocate per chunk. Four
// times the chunker's largest chunk, so that a later change of settings does
// not need a new manifest format.
inline constexpr std::uint32_t kMaxChunkSize = 1u << 20;

}  // namespace chunks
