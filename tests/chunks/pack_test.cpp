#include "chunks/pack.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "chunks/chunk_codec.hpp"
#include "chunks/chunk_limits.hpp"
#include "chunks/chunker.hpp"
#include "chunks/manifest.hpp"
#include "chunks/pack_ranges.hpp"
#include "support/temp_dir.hpp"
#include "test_bytes.hpp"

using chunks::PackRange;
using chunks::WantedChunk;
using chunks_test::Bytes;
using testing_support::TempDir;

namespace {

Bytes fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> namesIn(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(PackWriter, NamesThePackByItsBytesAndReadsChunksBack) {
    TempDir dir;
    const std::vector<Bytes> stored = {chunks_test::randomBytes(3000, 1), chunks_test::textBytes(10, 2),
                                       chunks_test::randomBytes(2 << 20, 3), chunks_test::randomBytes(1, 4)};
    auto writer = chunks::PackWriter::create(dir.path().string());
    ASSERT_TRUE(writer) << writer.error().message();
    std::vector<std::uint64_t> offsets;
    Bytes all;
    for (const Bytes& s : stored) {
        auto at = (*writer)->append(s);
        ASSERT_TRUE(at) << at.error().message();
        EXPECT_EQ(*at, all.size());
        offsets.push_back(*at);
        all.insert(all.end(), s.begin(), s.end());
    }
    auto done = (*writer)->finish();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->name, crypto::sha256(all));
    EXPECT_EQ(done->length, all.size());
    EXPECT_EQ(done->path, (dir / chunks::packFileName(done->name)).string());
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{crypto::toHex(done->name) + ".pack"});
    EXPECT_EQ(fileBytes(done->path), all);
    EXPECT_FALSE((*writer)->append(stored[0]));

    auto reader = chunks::PackReader::open(done->path);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(reader->size(), all.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (stored[i].size() > chunks::kMaxChunkSize) continue;
        auto got = reader->read(offsets[i], static_cast<std::uint32_t>(stored[i].size()));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, stored[i]);
    }
    auto past = reader->read(all.size() - 1, 2);
    ASSERT_FALSE(past);
    EXPECT_NE(past.error().message().find("lie past its end"), std::string::npos) << past.error().message();
    auto huge = reader->read(0, chunks::kMaxChunkSize + 1);
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().message().find("more than a stored chunk can hold"), std::string::npos);

    // The same bytes again make the same pack.
    auto again = chunks::PackWriter::create(dir.path().string());
    ASSERT_TRUE(again);
    for (const Bytes& s : stored) ASSERT_TRUE((*again)->append(s));
    auto same = (*again)->finish();
    ASSERT_TRUE(same);
    EXPECT_EQ(same->name, done->name);
    EXPECT_EQ(namesIn(dir.path()).size(), 1u);
}

TEST(PackWriter, AnUnfinishedPackLeavesNothing) {
    TempDir dir;
    {
        auto writer = chunks::PackWriter::create(dir.path().string());
        ASSERT_TRUE(writer);
        ASSERT_TRUE((*writer)->append(chunks_test::randomBytes(100, 5)));
        EXPECT_EQ(namesIn(dir.path()).size(), 1u);  // the temporary file
    }
    EXPECT_TRUE(namesIn(dir.path()).empty());
    auto nowhere = chunks::PackWriter::create((dir / "missing").string());
    ASSERT_FALSE(nowhere);
    EXPECT_TRUE(nowhere.error().message().starts_with("create " + (dir / "missing").string())) << nowhere.error().message();
}

TEST(PackRanges, MergesAcrossSmallGapsOnly) {
    const std::uint64_t gap = 1000;
    struct Case {
        const char* name;
        std::vector<WantedChunk> wanted;
        std::vector<PackRange> ranges;
    };
    const Case cases[] = {
        {"back to back", {{0, 0, 100, 1}, {0, 100, 50, 2}}, {{0, 0, 150, {1, 2}}}},
        {"a gap of the threshold", {{0, 0, 100, 1}, {0, 1100, 50, 2}}, {{0, 0, 1150, {1, 2}}}},
        {"a gap one byte over", {{0, 0, 100, 1}, {0, 1101, 50, 2}}, {{0, 0, 100, {1}}, {0, 1101, 1151, {2}}}},
        {"two packs never merge", {{0, 0, 100, 1}, {1, 100, 50, 2}}, {{0, 0, 100, {1}}, {1, 100, 150, {2}}}},
        {"unsorted, over several packs",
         {{1, 5000, 10, 4}, {0, 300, 10, 2}, {1, 0, 10, 3}, {0, 0, 10, 1}},
         {{0, 0, 310, {1, 2}}, {1, 0, 10, {3}}, {1, 5000, 5010, {4}}}},
        {"a chunk named twice", {{0, 0, 100, 1}, {0, 0, 100, 1}}, {{0, 0, 100, {1}}}},
        {"overlapping chunks", {{0, 0, 100, 1}, {0, 50, 20, 2}, {0, 1500, 10, 3}}, {{0, 0, 100, {1, 2}}, {0, 1500, 1510, {3}}}},
        {"a run across small gaps and a large one",
         {{0, 0, 10, 1}, {0, 500, 10, 2}, {0, 1400, 10, 3}, {0, 5000, 10, 4}},
         {{0, 0, 1410, {1, 2, 3}}, {0, 5000, 5010, {4}}}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chunks::planPackRanges(c.wanted, gap), c.ranges);
    }
}

// The library from end to end: a file chunked, encoded, packed and listed,
// then put together again from the pack through the parsed manifest.
TEST(ChunksEndToEnd, AFileComesBackFromItsPackThroughTheManifest) {
    TempDir dir;
    Bytes data = chunks_test::textBytes(300000, 6);
    const Bytes noise = chunks_test::randomBytes(200000, 7);
    data.insert(data.begin() + 100000, noise.begin(), noise.end());
    const auto path = (dir / "data").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());

    std::filesystem::create_directory(dir / "packs");
    auto writer = chunks::PackWriter::create((dir / "packs").string());
    ASSERT_TRUE(writer);
    chunks::ChunkEncoder encoder;
    struct Placed {
        chunks::Digest sha256;
        std::uint32_t size;
        chunks::Codec codec;
        std::uint64_t offset;
        std::uint32_t stored;
    };
    std::vector<Placed> placed;
    std::vector<chunks::Digest> list;
    auto ok = chunks::chunkFile(path, [&](const chunks::ChunkRef& ref, std::span<const std::uint8_t> bytes) -> core::Status {
        auto s = encoder.encode(bytes);
        auto at = (*writer)->append(s.bytes);
        if (!at) return core::fail(at.error());
        placed.push_back({ref.sha256, ref.length, s.codec, *at, static_cast<std::uint32_t>(s.bytes.size())});
        list.push_back(ref.sha256);
        return {};
    });
    ASSERT_TRUE(ok) << ok.error().message();
    auto pack = (*writer)->finish();
    ASSERT_TRUE(pack);

    chunks::ManifestBuilder builder("1.0", "macos");
    for (const Placed& p : placed) builder.locate(p.sha256, p.size, {pack->name, pack->length, p.offset, p.stored, p.codec});
    builder.addFile("data", chunks::FileKind::File, 0644, data.size(), crypto::sha256(data), list);
    auto built = builder.build();
    ASSERT_TRUE(built) << built.error().message();
    auto bytes = chunks::serializeManifest(*built);
    ASSERT_TRUE(bytes);
    auto manifest = chunks::parseManifest(*bytes);
    ASSERT_TRUE(manifest) << manifest.error().message();
    bool someCompressed = false, someRaw = false;
    for (const auto& c : manifest->chunks) (c.codec == chunks::Codec::Zstd ? someCompressed : someRaw) = true;
    EXPECT_TRUE(someCompressed && someRaw);

    std::vector<std::uint32_t> all(manifest->chunks.size());
    for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    const auto ranges = chunks::planPackRanges(*manifest, all);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].begin, 0u);
    EXPECT_EQ(ranges[0].end, pack->length);

    auto reader = chunks::PackReader::open((dir / "packs" / chunks::packFileName(manifest->packs[0].name)).string());
    ASSERT_TRUE(reader);
    chunks::ChunkDecoder decoder;
    Bytes rebuilt;
    for (std::uint32_t index : manifest->files[0].chunks) {
        const auto& c = manifest->chunks[index];
        auto stored = reader->read(c.offset, c.storedSize);
        ASSERT_TRUE(stored) << stored.error().message();
        auto plain = decoder.decode(c.codec, *stored, c.size, c.sha256);
        ASSERT_TRUE(plain) << plain.error().message();
        rebuilt.insert(rebuilt.end(), plain->begin(), plain->end());
    }
    EXPECT_EQ(rebuilt, data);
    EXPECT_EQ(crypto::sha256(rebuilt), manifest->files[0].sha256);
}
