#include "chunks/chunk_codec.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include "chunks/chunk_limits.hpp"
#include "test_bytes.hpp"

using chunks::Codec;
using chunks_test::Bytes;
using chunks_test::randomBytes;
using chunks_test::textBytes;

namespace {

Bytes zstdFrame(const Bytes& data, bool declareSize = true) {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, declareSize ? 1 : 0);
    Bytes out(ZSTD_compressBound(data.size()));
    const std::size_t n = ZSTD_compress2(ctx, out.data(), out.size(), data.data(), data.size());
    ZSTD_freeCCtx(ctx);
    out.resize(n);
    return out;
}

}  // namespace

TEST(ChunkCodec, RoundTripsAndStoresRawWhenZstdDoesNotHelp) {
    struct Case {
        const char* name;
        Bytes bytes;
        Codec codec;
    };
    const Case cases[] = {
        {"text", textBytes(16 * 1024, 1), Codec::Zstd},
        {"random", randomBytes(16 * 1024, 2), Codec::Raw},
        {"one byte", Bytes{42}, Codec::Raw},
        {"zeros of the largest size", Bytes(chunks::kMaxChunkSize, 0), Codec::Zstd},
    };
    chunks::ChunkEncoder encoder;
    chunks::ChunkDecoder decoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stored = encoder.encode(c.bytes);
        EXPECT_EQ(stored.codec, c.codec);
        if (stored.codec == Codec::Zstd) {
            EXPECT_LT(stored.bytes.size(), c.bytes.size());
        } else {
            EXPECT_EQ(stored.bytes, c.bytes);
        }
        auto back = decoder.decode(stored.codec, stored.bytes, static_cast<std::uint32_t>(c.bytes.size()),
                                   crypto::sha256(c.bytes));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, c.bytes);
    }
}

// What a damaged pack or a hostile server can hand the decoder: an error
// each, never a crash or an allocation beyond the declared size.
TEST(ChunkCodec, DecodingRefusesWhatDoesNotMatchTheManifest) {
    const Bytes text = textBytes(20000, 3);
    const auto size = static_cast<std::uint32_t>(text.size());
    const auto digest = crypto::sha256(text);
    const Bytes frame = zstdFrame(text);
    Bytes flipped = frame;
    for (std::size_t i = frame.size() / 2; i < frame.size() / 2 + 8; ++i) flipped[i] ^= 0x5a;
    Bytes twoFrames = frame;
    twoFrames.insert(twoFrames.end(), frame.begin(), frame.end());
    Bytes skippable = {0x50, 0x2a, 0x4d, 0x18, 4, 0, 0, 0, 1, 2, 3, 4};
    Bytes otherText = text;
    otherText[100] ^= 1;
    const Bytes hugeDeclared = zstdFrame(Bytes(chunks::kMaxChunkSize * 4, 0));

    struct Case {
        const char* name;
        Codec codec;
        Bytes stored;
        std::uint32_t size;
        const char* error;
    };
    const Case cases[] = {
        {"raw of another length", Codec::Raw, Bytes(text.begin(), text.end() - 1), size,
         "stored chunk holds 19999 bytes, not 20000"},
        {"raw with other bytes", Codec::Raw, otherText, size, "chunk bytes do not match their SHA-256"},
        {"zstd of other bytes", Codec::Zstd, zstdFrame(otherText), size, "chunk bytes do not match their SHA-256"},
        {"zstd declaring another size", Codec::Zstd, frame, size + 1, "zstd frame does not declare the chunk's size"},
        {"zstd declaring no size", Codec::Zstd, zstdFrame(text, false), size,
         "zstd frame does not declare the chunk's size"},
        {"zstd declaring more than a chunk can hold", Codec::Zstd, hugeDeclared, chunks::kMaxChunkSize,
         "zstd frame does not declare the chunk's size"},
        {"corrupt zstd", Codec::Zstd, flipped, size, "corrupt zstd data"},
        {"truncated zstd", Codec::Zstd, Bytes(frame.begin(), frame.end() - 3), size, "stored chunk is not one zstd frame"},
        {"two zstd frames", Codec::Zstd, twoFrames, size, "stored chunk is not one zstd frame"},
        {"a skippable frame", Codec::Zstd, skippable, size, "zstd frame does not declare the chunk's size"},
        {"nothing", Codec::Zstd, Bytes{}, size, "stored chunk is not one zstd frame"},
        {"size 0", Codec::Raw, Bytes{}, 0, "chunk size 0 is outside 1..1048576"},
        {"size over the maximum", Codec::Raw, Bytes{}, chunks::kMaxChunkSize + 1, "chunk size 1048577 is outside 1..1048576"},
        {"unknown codec", static_cast<Codec>(7), text, size, "unknown chunk codec 7"},
    };
    chunks::ChunkDecoder decoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = decoder.decode(c.codec, c.stored, c.size, digest);
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().message().starts_with(c.error)) << out.error().message();
    }
    // The decoder is still good for the next chunk.
    auto good = decoder.decode(Codec::Zstd, frame, size, digest);
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_EQ(*good, text);
}
