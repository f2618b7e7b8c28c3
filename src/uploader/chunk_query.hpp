// Asking the distribution server which chunks it already holds
// (POST /api/v1/chunks/query). The body is the chunk names, 32 raw bytes
// each, back to back; the answer has one record per name, in order: the byte
// 0 (not held), or 1 followed by where the server stores the chunk: pack name
// (32 bytes), pack length (8), offset (8), stored size (4), size (4), all
// big-endian, and the codec (1 byte, chunks::Codec's number).
#pragma once

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/manifest.hpp"
#include "core/error.hpp"

namespace uploader {

// What the server accepts in one question, and what this client asks at
// most at once: the answer to a batch stays under 4 MiB.
inline constexpr std::size_t kMaxQueryDigests = 4'194'304;
inline constexpr std::size_t kQueryBatch = 65'536;

inline constexpr std::size_t kHeldRecordSize = 1 + 32 + 8 + 8 + 4 + 4 + 1;

struct HeldChunk {
    std::uint32_t size = 0;
    chunks::ManifestBuilder::Location where;
};

std::string encodeChunkQuery(std::span<const chunks::Digest> digests);
// The answer to a question about `asked` names; refuses an answer of another
// length, an unknown record mark or codec.
core::Result<std::vector<std::optional<HeldChunk>>> parseChunkAnswer(std::string_view answer, std::size_t asked);

// Asks `distUrl` + "/api/v1/chunks/query" about every name, in batches,
// retrying passing failures. A server without the route (404, 405, or 413
// for a body it takes nowhere) fails with ErrorKind::NotOffered; any other refusal reads
// "chunk query failed with status %d: %s".
core::Result<std::vector<std::optional<HeldChunk>>> queryChunks(std::stop_token stop, const std::string& distUrl,
                                                                const std::string& adminKey,
                                                                std::span<const chunks::Digest> digests);

}  // namespace uploader
