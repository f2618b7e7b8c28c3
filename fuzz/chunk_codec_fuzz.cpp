// A stored chunk as a pack hands it over: a codec byte, the size the
// manifest declares (4 bytes, little-endian) and the stored bytes. Decoding
// may fail but never crash or allocate past the declared size. The stored
// bytes are also encoded as a chunk of their own and must come back whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "chunks/chunk_codec.hpp"
#include "chunks/chunk_limits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    static chunks::ChunkDecoder decoder;
    static chunks::ChunkEncoder encoder;
    const auto codec = static_cast<chunks::Codec>(data[0]);
    const std::uint32_t declared = data[1] | data[2] << 8 | data[3] << 16 | static_cast<std::uint32_t>(data[4]) << 24;
    const std::span<const std::uint8_t> stored(data + 5, size - 5);

    // Only raw bytes can match the digest of the stored bytes themselves.
    const chunks::Digest digest = crypto::sha256(stored);
    auto decoded = decoder.decode(codec, stored, declared, digest);
    if (decoded && (codec != chunks::Codec::Raw || !std::equal(decoded->begin(), decoded->end(), stored.begin(), stored.end())))
        std::abort();

    if (stored.empty() || stored.size() > chunks::kMaxChunkSize) return 0;
    const auto encoded = encoder.encode(stored);
    auto back = decoder.decode(encoded.codec, encoded.bytes, static_cast<std::uint32_t>(stored.size()), digest);
    if (!back || !std::equal(back->begin(), back->end(), stored.begin(), stored.end())) std::abort();
    return 0;
}
