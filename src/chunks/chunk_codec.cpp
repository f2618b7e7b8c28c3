#include "chunks/chunk_codec.hpp"

#include <zstd.h>

#include <new>
#include <string>

#include "chunks/chunk_limits.hpp"

namespace chunks {

ChunkEncoder::ChunkEncoder(int level) : ctx_(ZSTD_createCCtx()), level_(level) {
    if (!ctx_) throw std::bad_alloc();
}

ChunkEncoder::~ChunkEncoder() { ZSTD_freeCCtx(ctx_); }

StoredChunk ChunkEncoder::encode(std::span<const std::uint8_t> bytes) {
    StoredChunk out;
    // Anything that does not fit below the chunk's own size is stored raw,
    // so the buffer never needs more than that.
    if (bytes.size() > 1) {
        out.bytes.resize(bytes.size() - 1);
        // One frame that declares its size, which the decoder insists on.
        const std::size_t n =
            ZSTD_compressCCtx(ctx_, out.bytes.data(), out.bytes.size(), bytes.data(), bytes.size(), level_);
        if (!ZSTD_isError(n)) {
            out.codec = Codec::Zstd;
            out.bytes.resize(n);
            return out;
        }
    }
    out.codec = Codec::Raw;
    out.bytes.assign(bytes.begin(), bytes.end());
    return out;
}

ChunkDecoder::ChunkDecoder() : ctx_(ZSTD_createDCtx()) {
    if (!ctx_) throw std::bad_alloc();
}

ChunkDecoder::~ChunkDecoder() { ZSTD_freeDCtx(ctx_); }

core::Result<std::vector<std::uint8_t>> ChunkDecoder::decode(Codec codec, std::span<const std::uint8_t> stored,
                                                             std::uint32_t size, const Digest& sha256) {
    if (size == 0 || size > kMaxChunkSize)
        return core::fail("chunk size " + std::to_string(size) + " is outside 1.." + std::to_string(kMaxChunkSize));
    std::vector<std::uint8_t> out;
    switch (codec) {
    case Codec::Raw:
        if (stored.size() != size)
            return core::fail("stored chunk holds " + std::to_string(stored.size()) + " bytes, not " +
                              std::to_string(size));
        out.assign(stored.begin(), stored.end());
        break;
    case Codec::Zstd: {
        // Exactly one frame, which declares the size the manifest does.
        if (ZSTD_findFrameCompressedSize(stored.data(), stored.size()) != stored.size())
            return core::fail("stored chunk is not one zstd frame");
        const unsigned long long declared = ZSTD_getFrameContentSize(stored.data(), stored.size());
        if (declared != size) return core::fail("zstd frame does not declare the chunk's size");
        out.resize(size);
        const std::size_t n = ZSTD_decompressDCtx(ctx_, out.data(), out.size(), stored.data(), stored.size());
        if (ZSTD_isError(n)) return core::fail(std::string("corrupt zstd data: ") + ZSTD_getErrorName(n));
        if (n != size) return core::fail("zstd frame holds fewer bytes than it declares");
        break;
    }
    default:
        return core::fail("unknown chunk codec " + std::to_string(static_cast<int>(codec)));
    }
    if (crypto::sha256(out) != sha256) return core::fail("chunk bytes do not match their SHA-256");
    return out;
}

}  // namespace chunks
