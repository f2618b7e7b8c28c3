#include "chunks/chunker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "support/temp_dir.hpp"
#include "test_bytes.hpp"

using chunks::ChunkRef;
using chunks::kChunking;
using chunks_test::Bytes;
using chunks_test::randomBytes;
using chunks_test::textBytes;

namespace {

std::set<chunks::Digest> namesOf(const std::vector<ChunkRef>& refs) {
    std::set<chunks::Digest> out;
    for (const auto& r : refs) out.insert(r.sha256);
    return out;
}

std::vector<ChunkRef> chunkInPieces(const Bytes& data, std::size_t piece) {
    std::vector<ChunkRef> out;
    const chunks::ChunkSink keep = [&](const ChunkRef& ref, std::span<const std::uint8_t> bytes) -> core::Status {
        EXPECT_EQ(bytes.size(), ref.length);
        EXPECT_EQ(crypto::sha256(bytes), ref.sha256);
        out.push_back(ref);
        return {};
    };
    chunks::Chunker chunker;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const std::size_t n = std::min(piece, data.size() - at);
        EXPECT_TRUE(chunker.feed(std::span(data).subspan(at, n), keep));
    }
    EXPECT_TRUE(chunker.finish(keep));
    return out;
}

}  // namespace

// The point of content-defined chunks: after an edit, the chunker finds the
// old boundaries again, so a launcher fetches only the chunks around it.
TEST(Chunker, AnEditChangesOnlyTheChunksAroundIt) {
    const Bytes v1 = randomBytes(1 << 20, 1);
    const Bytes inserted = randomBytes(4096, 2);
    struct Edit {
        const char* name;
        std::size_t at;
        std::size_t removed;
        std::size_t added;
    };
    const Edit edits[] = {
        {"insert near the start", 1000, 0, 4096},
        {"insert a single byte", 300000, 0, 1},
        {"overwrite in the middle", 500000, 4096, 4096},
        {"delete in the middle", 700000, 10000, 0},
    };
    const auto v1Chunks = chunks::chunkBytes(v1);
    const auto v1Names = namesOf(v1Chunks);
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        Bytes v2(v1.begin(), v1.begin() + static_cast<std::ptrdiff_t>(e.at));
        v2.insert(v2.end(), inserted.begin(), inserted.begin() + static_cast<std::ptrdiff_t>(e.added));
        v2.insert(v2.end(), v1.begin() + static_cast<std::ptrdiff_t>(e.at + e.removed), v1.end());
        const auto v2Chunks = chunks::chunkBytes(v2);
        // The new chunks are those that hold the edit and a few after it,
        // before the old boundaries are found again.
        std::uint64_t newFrom = UINT64_MAX, newTo = 0;
        std::size_t fresh = 0;
        for (const auto& c : v2Chunks) {
            if (v1Names.contains(c.sha256)) continue;
            ++fresh;
            newFrom = std::min(newFrom, c.offset);
            newTo = std::max(newTo, c.offset + c.length);
        }
        EXPECT_GE(fresh, 1u);
        EXPECT_LE(fresh, 6u);
        EXPECT_LE(newFrom, e.at);
        EXPECT_GE(newTo, e.at + e.added);
        EXPECT_LE(newTo - newFrom, e.added + 4 * kChunking.maxSize);
        // Every chunk of v1 outside that stretch is still there.
        std::size_t kept = 0;
        for (const auto& c : v2Chunks) kept += v1Names.contains(c.sha256) ? 1 : 0;
        EXPECT_GE(kept + 6, v1Chunks.size());
    }
}

TEST(Chunker, ChunksStayWithinTheirSizesAndCoverTheInput) {
    struct Input {
        const char* name;
        Bytes bytes;
    };
    Bytes pattern;
    for (int i = 0; i < (1 << 19); ++i) pattern.push_back(static_cast<std::uint8_t>(i % 251));
    const Input inputs[] = {
        {"random", randomBytes(3 << 20, 3)},
        {"text", textBytes(2 << 20, 4)},
        {"zeros", Bytes(1 << 20, 0)},
        {"a short repeating pattern", pattern},
    };
    for (const Input& in : inputs) {
        SCOPED_TRACE(in.name);
        const auto refs = chunks::chunkBytes(in.bytes);
        ASSERT_FALSE(refs.empty());
        std::uint64_t at = 0;
        for (std::size_t i = 0; i < refs.size(); ++i) {
            EXPECT_EQ(refs[i].offset, at);
            EXPECT_LE(refs[i].length, kChunking.maxSize);
            if (i + 1 < refs.size()) {
                EXPECT_GE(refs[i].length, kChunking.minSize) << "chunk " << i;
            }
            EXPECT_EQ(refs[i].sha256, crypto::sha256(std::span(in.bytes).subspan(at, refs[i].length)));
            at += refs[i].length;
        }
        EXPECT_EQ(at, in.bytes.size());
    }
}

// Normalised chunking gathers sizes around the average: on bytes with any
// variety, cuts come from the content, not from the maximum.
TEST(Chunker, SizesGatherAroundTheAverage) {
    for (const Bytes& data : {randomBytes(4 << 20, 5), textBytes(4 << 20, 6)}) {
        const auto refs = chunks::chunkBytes(data);
        const std::size_t atMax =
            std::count_if(refs.begin(), refs.end(), [](const ChunkRef& r) { return r.length == kChunking.maxSize; });
        const double mean = static_cast<double>(data.size()) / static_cast<double>(refs.size());
        EXPECT_GT(mean, kChunking.averageSize * 0.75);
        EXPECT_LT(mean, kChunking.averageSize * 1.5);
        EXPECT_LT(atMax * 50, refs.size());
    }
}

TEST(Chunker, BoundariesDoNotDependOnHowTheBytesAreRead) {
    const Bytes data = randomBytes((1 << 20) + 12345, 7);
    const auto whole = chunks::chunkBytes(data);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4095}, std::size_t{65536},
                              std::size_t{kChunking.maxSize + 1}}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(chunkInPieces(data, piece), whole);
    }

    testing_support::TempDir dir;
    const auto path = (dir / "data").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    for (std::size_t buffer : {std::size_t{1000}, std::size_t{1 << 20}}) {
        std::vector<ChunkRef> fromFile;
        auto ok = chunks::chunkFile(
            path,
            [&](const ChunkRef& r, std::span<const std::uint8_t>) -> core::Status {
                fromFile.push_back(r);
                return {};
            },
            {}, kChunking, buffer);
        ASSERT_TRUE(ok) << ok.error().message();
        EXPECT_EQ(fromFile, whole) << "buffer " << buffer;
    }
}

TEST(Chunker, ShortAndEmptyInputs) {
    EXPECT_TRUE(chunks::chunkBytes({}).empty());
    const Bytes one = randomBytes(1, 8);
    const auto refs = chunks::chunkBytes(one);
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].length, 1u);
    // A chunker starts over after finish: the next stream's offsets begin at 0.
    chunks::Chunker chunker;
    std::vector<ChunkRef> seen;
    const chunks::ChunkSink keep = [&](const ChunkRef& r, std::span<const std::uint8_t>) -> core::Status {
        seen.push_back(r);
        return {};
    };
    ASSERT_TRUE(chunker.feed(randomBytes(100, 9), keep));
    ASSERT_TRUE(chunker.finish(keep));
    ASSERT_TRUE(chunker.feed(one, keep));
    ASSERT_TRUE(chunker.finish(keep));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], refs[0]);
}

// Every launcher and every publish must cut the same bytes at the same
// places forever, or chunks stop matching across builds: the table is pinned.
TEST(Chunker, TheGearTableIsFixed) {
    std::string bytes;
    for (std::uint64_t v : chunks::gearTable())
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    EXPECT_EQ(crypto::toHex(crypto::sha256(bytes)), "a974a371ab92f7daf2ece3eb2ff78dfa7f5d21f71b99f016335b21148cbd0a7a");
}

TEST(Chunker, SettingsThatCannotChunkAreRefused) {
    EXPECT_TRUE(chunks::checkParams(kChunking));
    struct Case {
        chunks::ChunkerParams params;
        const char* error;
    };
    const Case cases[] = {
        {{0, 4096, 8192, 1}, "the minimum chunk size is 0"},
        {{1024, 3000, 8192, 1}, "the average chunk size is not a power of two"},
        {{1, 4, 8, 2}, "the average chunk size is too small"},
        {{1024, 4096, 8192, 9}, "the normalisation is not 0 to 8 bits"},
        {{1024, 4096, 8192, -1}, "the normalisation is not 0 to 8 bits"},
        {{4096, 4096, 8192, 1}, "the chunk sizes are not minimum < average < maximum"},
        {{1024, 4096, 4096, 1}, "the chunk sizes are not minimum < average < maximum"},
        {{1024, 4096, (1u << 20) + 1, 1}, "the maximum chunk size is over 1048576 bytes"},
    };
    for (const Case& c : cases) {
        auto ok = chunks::checkParams(c.params);
        ASSERT_FALSE(ok) << c.error;
        EXPECT_EQ(ok.error().message(), c.error);
    }
}

TEST(Chunker, FileErrorsStopAndCancelAreReported) {
    const chunks::ChunkSink ignore = [](const ChunkRef&, std::span<const std::uint8_t>) -> core::Status { return {}; };
    auto missing = chunks::chunkFile("/nonexistent/tarvine-chunks", ignore);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("open /nonexistent/tarvine-chunks: ")) << missing.error().message();

    testing_support::TempDir dir;
    const auto path = (dir / "data").string();
    const Bytes data = randomBytes(1 << 20, 10);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());

    int calls = 0;
    auto refused = chunks::chunkFile(path, [&](const ChunkRef&, std::span<const std::uint8_t>) -> core::Status {
        ++calls;
        return core::fail("disk full");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "disk full");
    EXPECT_EQ(calls, 1);

    std::stop_source stop;
    stop.request_stop();
    auto canceled = chunks::chunkFile(path, ignore, stop.get_token());
    ASSERT_FALSE(canceled);
    EXPECT_EQ(canceled.error().message(), core::kCanceledText);
}
