// The body of a chunk query (which of these chunks does the server hold?) and
// its answer, both streamed: digests are looked up as they arrive, and the
// answer's records go to a scratch file the answer is then sent from, so a
// query of millions of chunks holds a few KiB.
//
//   body:   32-byte chunk digests back to back
//   answer: per digest, in order: 0 (not held), or 1, the 32-byte pack
//           digest, pack length (8 bytes), offset (8), stored size (4),
//           size (4), all big-endian, and the codec (1 byte, chunks::Codec)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "build_store.hpp"
#include "chunk_catalogue.hpp"
#include "core/error.hpp"

namespace distserver {

inline constexpr std::uint64_t kMaxQueryDigests = std::uint64_t{1} << 22;
inline constexpr std::uint64_t kMaxQueryBytes = kMaxQueryDigests * chunks::kDigestSize;
inline constexpr std::size_t kQueryRecordSize = 1 + 32 + 8 + 8 + 4 + 4 + 1;

class ChunkQuery {
public:
    ChunkQuery(const ChunkCatalogue& catalogue, FileHandle answer) : catalogue_(catalogue), answer_(std::move(answer)) {}

    enum class Outcome { Taken, TooMany, Failed };
    Outcome feed(std::string_view bytes);

    // The whole body is in: the answer file and its length, or why there is none.
    struct Answer {
        FileHandle file;
        std::uint64_t length = 0;
    };
    enum class Refusal { NotWholeDigests, Failed };
    std::variant<Answer, Refusal> finish();

private:
    bool answer(const chunks::Digest& digest);
    bool flush();

    const ChunkCatalogue& catalogue_;
    FileHandle answer_;
    std::uint64_t received_ = 0;
    std::uint64_t written_ = 0;
    std::string partial_;  // the start of a digest the next piece completes
    std::vector<std::uint8_t> buffer_;
};

}  // namespace distserver
