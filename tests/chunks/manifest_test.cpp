#include "chunks/manifest.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>

#include "chunks/chunk_limits.hpp"
#include "chunks/varint.hpp"

using chunks::BuildManifest;
using chunks::ChunkEntry;
using chunks::Codec;
using chunks::Digest;
using chunks::FileKind;
using chunks::ManifestEncoding;
using chunks::ManifestFile;
using chunks::PackRef;

namespace {

Digest name(std::uint8_t fill) {
    Digest d;
    d.fill(fill);
    return d;
}

// Pieces of the byte layout, written out by hand.
std::string v(std::uint64_t value) {
    std::string out;
    chunks::appendVarint(out, value);
    return out;
}
std::string z(std::int64_t value) { return v(chunks::zigzag(value)); }
std::string u8(std::uint8_t b) { return std::string(1, static_cast<char>(b)); }
std::string dig(std::uint8_t fill) { return std::string(32, static_cast<char>(fill)); }
std::string text(std::string_view s) { return v(s.size()) + std::string(s); }

// Two packs, four chunks (one compressed, one after a gap, one in the
// second pack, one used by two files), a directory, a link and two files.
BuildManifest sample() {
    BuildManifest m;
    m.version = "1.4.0";
    m.platform = "macos";
    m.packs = {PackRef{name(0xa0), 1000}, PackRef{name(0xa1), 500}};
    m.chunks = {
        ChunkEntry{name(0xc0), 300, Codec::Raw, 0, 0, 300},
        ChunkEntry{name(0xc1), 400, Codec::Zstd, 0, 300, 200},
        ChunkEntry{name(0xc2), 10, Codec::Raw, 0, 700, 10},
        ChunkEntry{name(0xc3), 50, Codec::Raw, 1, 0, 50},
    };
    m.files = {
        ManifestFile{"Tarvine.app", FileKind::Directory, 0755, 0, {}, {}},
        ManifestFile{"Tarvine.app/Contents/MacOS/Tarvine", FileKind::File, 0755, 700, name(0xf0), {0, 1}},
        ManifestFile{"Tarvine.app/Current", FileKind::Symlink, 0777, 10, name(0xf1), {2}},
        ManifestFile{"data.bin", FileKind::File, 0644, 350, name(0xf2), {3, 0}},
    };
    return m;
}

// The sample, byte by byte as the layout in manifest.hpp describes it.
std::string sampleBody() {
    return text("1.4.0") + text("macos") +                                    //
           v(2) + dig(0xa0) + v(1000) + dig(0xa1) + v(500) +                  // packs
           v(4) +                                                             // chunks:
           dig(0xc0) + v(300) + u8(0) +                                       //   raw, at 0 of pack 0
           dig(0xc1) + v(400) + u8(1) + v(200) +                              //   zstd, right after
           dig(0xc2) + v(10) + u8(0x08) + z(200) +                            //   200 bytes further
           dig(0xc3) + v(50) + u8(0x04) + v(1) +                              //   at 0 of pack 1
           v(4) +                                                             // files:
           text("Tarvine.app") + u8(1) + v(0755) +                            //   directory
           text("Tarvine.app/Contents/MacOS/Tarvine") + u8(0) + v(0755) +     //
           v(700) + dig(0xf0) + v(1) + z(0) + v(2) +                          //   chunks 0-1
           text("Tarvine.app/Current") + u8(2) + v(0777) +                    //
           v(10) + dig(0xf1) + v(1) + z(0) + v(1) +                           //   chunk 2
           text("data.bin") + u8(0) + v(0644) +                               //
           v(350) + dig(0xf2) + v(2) + z(0) + v(1) + z(-4) + v(1);            //   chunks 3, 0
}

const std::string kPlainHead = std::string("TVBM") + u8(2) + u8(0);

// Any manifest in the layout, whatever is wrong with its contents, so that
// parseManifest's checks can be shown on bytes.
std::string encodeUnchecked(const BuildManifest& m) {
    std::string out = kPlainHead + text(m.version) + text(m.platform) + v(m.packs.size());
    for (const auto& p : m.packs) out += std::string(p.name.begin(), p.name.end()) + v(p.length);
    out += v(m.chunks.size());
    std::vector<std::uint64_t> ends(m.packs.size() + 8, 0);
    std::uint32_t previous = 0;
    for (const auto& c : m.chunks) {
        const auto gap = static_cast<std::int64_t>(c.offset - ends[c.pack]);
        std::uint8_t flags = static_cast<std::uint8_t>(c.codec) | (c.pack != previous ? 4 : 0) | (gap ? 8 : 0);
        out += std::string(c.sha256.begin(), c.sha256.end()) + v(c.size) + u8(flags);
        if (flags & 4) out += v(c.pack);
        if (flags & 8) out += z(gap);
        if (c.codec != Codec::Raw) out += v(c.storedSize);
        previous = c.pack;
        ends[c.pack] = c.offset + c.storedSize;
    }
    out += v(m.files.size());
    std::int64_t runEnd = 0;
    for (const auto& f : m.files) {
        out += text(f.path) + u8(static_cast<std::uint8_t>(f.kind)) + v(f.mode);
        if (f.kind == FileKind::Directory) continue;
        std::vector<std::pair<std::int64_t, std::uint64_t>> runs;  // first, count
        for (std::uint32_t c : f.chunks) {
            if (!runs.empty() && runs.back().first + static_cast<std::int64_t>(runs.back().second) == c)
                ++runs.back().second;
            else
                runs.emplace_back(c, 1);
        }
        out += v(f.size) + std::string(f.sha256.begin(), f.sha256.end()) + v(runs.size());
        for (auto [first, count] : runs) {
            out += z(first - runEnd) + v(count);
            runEnd = first + static_cast<std::int64_t>(count);
        }
    }
    return out;
}

std::string parseError(std::string_view bytes) {
    auto parsed = chunks::parseManifest(bytes);
    return parsed ? std::string("(parsed)") : parsed.error().message();
}

}  // namespace

TEST(Manifest, SerializesToTheDocumentedBytesAndBack) {
    const BuildManifest m = sample();
    auto plain = chunks::serializeManifest(m, ManifestEncoding::Plain);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, kPlainHead + sampleBody());

    for (auto encoding : {ManifestEncoding::Plain, ManifestEncoding::Zstd}) {
        auto bytes = chunks::serializeManifest(m, encoding);
        ASSERT_TRUE(bytes) << bytes.error().message();
        auto parsed = chunks::parseManifest(*bytes);
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(*parsed, m);
        // The digest a release statement signs is taken over these bytes.
        EXPECT_EQ(chunks::serializeManifest(*parsed, encoding), bytes);
    }
}

// A chunk right after the previous one of its pack costs its name, its size
// and one byte; a file whose chunks come in table order costs one run.
TEST(Manifest, StaysCompact) {
    BuildManifest m;
    m.version = "2.0";
    m.platform = "macos";
    const std::uint32_t count = 8000;
    m.packs = {PackRef{name(1), std::uint64_t{count} * 16384}};
    ManifestFile file{"Tarvine.app/Contents/Resources/data.pak", FileKind::File, 0644, 0, name(2), {}};
    for (std::uint32_t i = 0; i < count; ++i) {
        Digest d = crypto::sha256(std::to_string(i));
        m.chunks.push_back(ChunkEntry{d, 16384, Codec::Raw, 0, std::uint64_t{i} * 16384, 16384});
        file.chunks.push_back(i);
        file.size += 16384;
    }
    m.files = {file};
    auto bytes = chunks::serializeManifest(m, ManifestEncoding::Plain);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_LE(bytes->size(), count * (32 + 3 + 1) + 200);
}

TEST(Manifest, ParsingRefusesManifestsThatBreakTheRules) {
    struct Case {
        const char* name;
        std::function<void(BuildManifest&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"a chunk named twice with different sizes",
         [](BuildManifest& m) { m.chunks[3].sha256 = m.chunks[0].sha256; },
         "build manifest: chunk c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0 is named twice with "
         "different sizes (300 and 50)"},
        {"a chunk listed twice",
         [](BuildManifest& m) {
             m.chunks[3].sha256 = m.chunks[2].sha256;
             m.chunks[3].size = m.chunks[3].storedSize = 10;
             m.files[3].size = 310;
         },
         "build manifest: chunk c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2 is listed twice"},
        {"a chunk larger than the maximum",
         [](BuildManifest& m) {
             m.chunks[1].size = chunks::kMaxChunkSize + 1;
             m.files[1].size = 300 + chunks::kMaxChunkSize + 1;
         },
         "is larger than the maximum chunk size of 1048576 bytes"},
        {"an empty chunk", [](BuildManifest& m) { m.chunks[2].size = m.chunks[2].storedSize = 0; }, "is empty"},
        {"a compressed chunk that is not smaller", [](BuildManifest& m) { m.chunks[1].storedSize = 400; },
         "build manifest: chunk 1 (c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1) is stored "
         "compressed but not smaller"},
        {"a chunk past its pack's end", [](BuildManifest& m) { m.chunks[2].offset = 995; },
         "build manifest: chunk 2 (c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2) lies outside the "
         "1000 bytes of pack a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0"},
        {"a pack shorter than its chunks", [](BuildManifest& m) { m.packs[1].length = 49; },
         "lies outside the 49 bytes of pack a1a1"},
        {"a pack listed twice", [](BuildManifest& m) { m.packs[1].name = m.packs[0].name; },
         "build manifest: pack a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0 is listed twice"},
        {"a pack no chunk uses", [](BuildManifest& m) { m.packs.push_back(PackRef{name(0xa2), 10}); },
         "build manifest: pack a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2 holds no chunk of the "
         "build"},
        {"packs out of the order of first use",
         [](BuildManifest& m) {
             std::swap(m.packs[0], m.packs[1]);
             for (auto& c : m.chunks) c.pack ^= 1;
         },
         "build manifest: packs are not in the order the chunk table first uses them"},
        {"a chunk no file uses", [](BuildManifest& m) { m.chunks.push_back(ChunkEntry{name(0xc4), 5, Codec::Raw, 1, 50, 5}); },
         "build manifest: chunk 4 (c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4) is used by no file"},
        {"a chunk table out of the order of first use", [](BuildManifest& m) { m.files[1].chunks = {1, 0}; },
         "build manifest: the chunk table is not in the order the files first use it"},
        {"a file whose chunks do not add up to its size", [](BuildManifest& m) { m.files[3].size = 351; },
         "build manifest: file 3 \"data.bin\": its chunks hold 350 bytes, not 351"},
        {"files out of path order",
         [](BuildManifest& m) { std::rotate(m.files.begin(), m.files.begin() + 1, m.files.end()); },
         "build manifest: file 3 \"Tarvine.app\" is not in path order"},
        {"a path listed twice",
         [](BuildManifest& m) { m.files.push_back(ManifestFile{"data.bin", FileKind::Directory, 0755, 0, {}, {}}); },
         "build manifest: file 4 \"data.bin\" is listed twice"},
        {"a link without a target",
         [](BuildManifest& m) {
             m.files[2].size = 0;
             m.files[2].chunks.clear();
         },
         "build manifest: file 2 \"Tarvine.app/Current\" is a symbolic link without a target"},
        {"a version that is not UTF-8", [](BuildManifest& m) { m.version = "1.\xff"; },
         "build manifest: version is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildManifest m = sample();
        c.change(m);
        const std::string error = parseError(encodeUnchecked(m));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // What a launcher would refuse is never written.
        auto written = chunks::serializeManifest(m);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), error);
    }
    // The unchanged sample passes through the same encoder.
    EXPECT_EQ(parseError(encodeUnchecked(sample())), "(parsed)");
}

TEST(Manifest, PathsFollowTheEntryNameRulesAndStayInside) {
    struct Case {
        std::string path;
        const char* error;  // nullptr: allowed
    };
    const Case cases[] = {
        {"data/Contents/Info.plist", nullptr},
        {"data/..hidden", nullptr},
        {"", "the path is not a valid entry name"},
        {std::string("a\0b", 3), "the path is not a valid entry name"},
        {std::string(0x10000, 'a'), "the path is not a valid entry name"},
        {"/etc/passwd", "the path is absolute"},
        {"..", "the path climbs out with \"..\""},
        {"a/../../b", "the path climbs out with \"..\""},
        {"a//b", "the path has an empty or \".\" part"},
        {"./a", "the path has an empty or \".\" part"},
        {"a/", "the path has an empty or \".\" part"},
        {"caf\xc3", "the path is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40));
        BuildManifest m = sample();
        m.files[3].path = c.path;
        auto parsed = chunks::parseManifest(encodeUnchecked(m));
        auto checked = chunks::checkManifest(m);
        if (!c.error) {
            EXPECT_TRUE(parsed) << parsed.error().message();
            EXPECT_TRUE(checked) << checked.error().message();
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_TRUE(checked.error().message().starts_with("build manifest: file 3 \"")) << checked.error().message();
        EXPECT_TRUE(checked.error().message().ends_with(c.error)) << checked.error().message();
        // A path too long for the layout is refused as it is read.
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(parsed.error().message().starts_with("build manifest: file 3")) << parsed.error().message();
    }
}

// Bytes that are not the layout: a clear error each, and never the
// allocation or the long loop a count or a run could ask for.
TEST(Manifest, ParsingRefusesBytesOutsideTheLayout) {
    // One pack, one raw chunk, one file: the smallest manifest, in pieces.
    struct Parts {
        std::string head = kPlainHead;
        std::string texts = text("1.0") + text("macos");
        std::string packs = v(1) + dig(0xa0) + v(10);
        std::string chunks = v(1) + dig(0xc0) + v(10) + u8(0);
        std::string files = v(1) + text("a") + u8(0) + v(0644) + v(10) + dig(0xf0) + v(1) + z(0) + v(1);
        std::string tail;
        std::string bytes() const { return head + texts + packs + chunks + files + tail; }
    };
    ASSERT_EQ(parseError(Parts{}.bytes()), "(parsed)");
    struct Case {
        const char* name;
        std::function<void(Parts&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"another magic", [](Parts& p) { p.head = "TVBX" + u8(2) + u8(0); }, "build manifest: not a build manifest"},
        {"the build index", [](Parts& p) { p = Parts{}, p.head = R"({"format":1,)"; }, "build manifest: not a build manifest"},
        {"format 1", [](Parts& p) { p.head = "TVBM" + u8(1) + u8(0); }, "build manifest: format 1 is not supported"},
        {"format 3", [](Parts& p) { p.head = "TVBM" + u8(3) + u8(0); }, "build manifest: format 3 is not supported"},
        {"an unknown encoding", [](Parts& p) { p.head = "TVBM" + u8(2) + u8(2); }, "build manifest: encoding 2 is unknown"},
        {"bytes after the end", [](Parts& p) { p.tail = u8(0); }, "build manifest: 1 bytes follow its end"},
        {"a version that is too long", [](Parts& p) { p.texts = text(std::string(1025, 'x')) + text("macos"); },
         "build manifest: version is 1025, more than 1024"},
        {"a number not in its shortest form", [](Parts& p) { p.packs = v(1) + dig(0xa0) + std::string("\x8a\x00", 2); },
         "build manifest: pack 0: length holds a number not in its shortest form"},
        {"a number past 64 bits", [](Parts& p) { p.packs = v(1) + dig(0xa0) + std::string(9, '\xff') + "\x02"; },
         "build manifest: pack 0: length holds a number past 64 bits"},
        {"a pack too long for signed offsets", [](Parts& p) { p.packs = v(1) + dig(0xa0) + v(1ull << 63); },
         "build manifest: pack 0: length is 9223372036854775808, more than 9223372036854775807"},
        {"more chunks than bytes to hold them", [](Parts& p) { p.chunks = v(1ull << 40) + p.chunks.substr(1); },
         "build manifest: chunk table counts 1099511627776 records in fewer bytes"},
        {"unknown chunk flags", [](Parts& p) { p.chunks = v(1) + dig(0xc0) + v(10) + u8(0x10); },
         "build manifest: chunk 0: flags 16 are unknown"},
        {"an unknown codec", [](Parts& p) { p.chunks = v(1) + dig(0xc0) + v(10) + u8(2) + v(5); },
         "build manifest: chunk 0: codec 2 is unknown"},
        {"a pack written out that need not be", [](Parts& p) { p.chunks = v(1) + dig(0xc0) + v(10) + u8(4) + v(0); },
         "build manifest: chunk 0: names the previous chunk's pack again"},
        {"a pack that is not listed", [](Parts& p) { p.chunks = v(1) + dig(0xc0) + v(10) + u8(4) + v(1); },
         "build manifest: chunk 0: lies in pack 1, which is not listed"},
        {"a gap of 0 written out", [](Parts& p) { p.chunks = v(1) + dig(0xc0) + v(10) + u8(8) + z(0); },
         "build manifest: chunk 0: writes out a gap of 0"},
        {"an offset before the pack's start", [](Parts& p) { p.chunks = v(1) + dig(0xc0) + v(10) + u8(8) + z(-1); },
         "build manifest: chunk 0: lies outside the numbers a pack offset can take"},
        {"an unknown kind", [](Parts& p) { p.files = v(1) + text("a") + u8(3) + v(0644); },
         "build manifest: file 0: kind 3 is unknown"},
        {"a mode beyond 07777", [](Parts& p) { p.files = v(1) + text("a") + u8(1) + v(010000); },
         "build manifest: file 0: mode is 4096, more than 4095"},
        {"a run of no chunks", [](Parts& p) { p.files = v(1) + text("a") + u8(0) + v(0644) + v(10) + dig(0xf0) + v(1) + z(0) + v(0); },
         "build manifest: file 0: has a run of no chunks"},
        {"a run split in two",
         [](Parts& p) { p.files = v(1) + text("a") + u8(0) + v(0644) + v(10) + dig(0xf0) + v(2) + z(0) + v(1) + z(0) + v(1); },
         "build manifest: file 0: splits a run of chunks in two"},
        {"a run past the table",
         [](Parts& p) { p.files = v(1) + text("a") + u8(0) + v(0644) + v(10) + dig(0xf0) + v(1) + z(0) + v(2); },
         "build manifest: file 0: uses chunks outside the chunk table"},
        {"a run before the table",
         [](Parts& p) { p.files = v(1) + text("a") + u8(0) + v(0644) + v(10) + dig(0xf0) + v(1) + z(-1) + v(1); },
         "build manifest: file 0: uses chunks outside the chunk table"},
        {"a run of four billion chunks",
         [](Parts& p) { p.files = v(1) + text("a") + u8(0) + v(0644) + v(10) + dig(0xf0) + v(1) + z(0) + v(UINT32_MAX); },
         "build manifest: file 0: uses chunks outside the chunk table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parts p;
        c.change(p);
        EXPECT_EQ(parseError(p.bytes()), c.error);
    }

    // Every manifest cut short is refused, wherever the cut falls.
    const std::string whole = kPlainHead + sampleBody();
    for (std::size_t n = 0; n < whole.size(); ++n)
        EXPECT_NE(parseError(whole.substr(0, n)), "(parsed)") << "cut at " << n;
}

TEST(Manifest, CompressedBodiesAreBoundedAndChecked) {
    const std::string body = sampleBody();
    auto frame = [](const std::string& bytes, bool declareSize) {
        ZSTD_CCtx* ctx = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, declareSize ? 1 : 0);
        ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 1);
        std::string out(ZSTD_compressBound(bytes.size()), '\0');
        out.resize(ZSTD_compress2(ctx, out.data(), out.size(), bytes.data(), bytes.size()));
        ZSTD_freeCCtx(ctx);
        return out;
    };
    const std::string zstdHead = std::string("TVBM") + u8(2) + u8(1);
    ASSERT_EQ(parseError(zstdHead + frame(body, true)), "(parsed)");

    std::string corrupt = frame(body, true);
    for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 6; ++i) corrupt[i] ^= 0x55;
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    const Case cases[] = {
        {"a frame without its size", zstdHead + frame(body, false), "build manifest: the zstd frame does not declare its size"},
        {"two frames", zstdHead + frame(body, true) + frame(body, true), "build manifest: the body is not one zstd frame"},
        {"a plain body marked compressed", zstdHead + body, "build manifest: the body is not one zstd frame"},
        // Without a checksum zstd may inflate damage into other bytes: the layout's checks refuse those.
        {"corrupt data", zstdHead + corrupt, "build manifest: "},
        {"a body past the limit", zstdHead + frame(std::string(chunks::kMaxManifestSize + 1, '\0'), true),
         "build manifest: unpacks to more than 67108864 bytes"},
        {"stored bytes past the limit", kPlainHead + std::string(chunks::kMaxManifestSize, '\0'),
         "build manifest: is larger than 67108864 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = parseError(c.bytes);
        EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
}

// Runs let a few bytes name many chunks: the total is bounded before the
// lists are expanded, whatever the file sizes say.
TEST(Manifest, ChunkReferencesAreBoundedBeforeTheyAreExpanded) {
    const std::uint32_t table = 4096;
    std::string bytes = kPlainHead + text("1") + text("macos") + v(1) + dig(0xa0) + v(table) + v(table);
    for (std::uint32_t i = 0; i < table; ++i) {
        const Digest d = crypto::sha256(std::to_string(i));
        bytes += std::string(d.begin(), d.end()) + v(1) + u8(0);
    }
    const std::size_t runs = chunks::kMaxChunkReferences / table + 1;
    bytes += v(1) + text("a") + u8(0) + v(0644) + v(std::uint64_t{runs} * table) + dig(0xf0) + v(runs) + z(0) + v(table);
    for (std::size_t i = 1; i < runs; ++i) bytes += z(-static_cast<std::int64_t>(table)) + v(table);
    EXPECT_EQ(parseError(bytes), "build manifest: file 0: takes the manifest past 16777216 chunk references");
}

// A directory takes a few bytes to list and a hundred to hold: their count
// is bounded before they are read.
TEST(Manifest, TheNumberOfFilesIsBounded) {
    const std::size_t files = chunks::kMaxManifestFiles + 1;
    const std::string bytes = kPlainHead + text("1") + text("macos") + v(0) + v(0) + v(files) + std::string(files * 4, '\0');
    EXPECT_EQ(parseError(bytes), "build manifest: file list counts 1048577, more than 1048576");
}

// What the layout cannot carry is refused in memory too, before it is written.
TEST(Manifest, ManifestsMadeInMemoryMeetTheSameBounds) {
    BuildManifest directory = sample();
    directory.files[0].sha256 = name(1);
    auto ok = chunks::checkManifest(directory);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), "build manifest: file 0 \"Tarvine.app\" is a directory with contents");

    BuildManifest longPack = sample();
    longPack.packs[1].length = 1ull << 63;
    auto written = chunks::serializeManifest(longPack);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "build manifest: pack " + crypto::toHex(name(0xa1)) +
                                             " is longer than 9223372036854775807 bytes");
}

TEST(ManifestBuilder, OrdersFilesAndChunksAndKeepsOnlyWhatIsUsed) {
    chunks::ManifestBuilder b("1.0", "macos");
    const Digest packA = name(0xa0), packB = name(0xa1);
    b.locate(name(1), 100, {packB, 1000, 0, 100, Codec::Raw});
    b.locate(name(2), 200, {packA, 1000, 0, 50, Codec::Zstd});
    b.locate(name(3), 300, {packA, 1000, 50, 300, Codec::Raw});
    b.locate(name(9), 900, {packB, 1000, 100, 900, Codec::Raw});  // in no file
    b.locate(name(2), 200, {packB, 1000, 500, 200, Codec::Raw});  // a second copy: the first is kept
    b.addFile("z", FileKind::File, 0644, 300, name(0xf1), {name(2), name(1)});
    b.addFile("b/dir", FileKind::Directory, 0755, 0, {}, {});
    b.addFile("a", FileKind::File, 0644, 400, name(0xf2), {name(3), name(1)});
    auto m = b.build();
    ASSERT_TRUE(m) << m.error().message();
    std::vector<std::string> paths;
    for (const auto& f : m->files) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"a", "b/dir", "z"}));
    ASSERT_EQ(m->chunks.size(), 3u);
    EXPECT_EQ(m->chunks[0].sha256, name(3));
    EXPECT_EQ(m->chunks[1].sha256, name(1));
    EXPECT_EQ(m->chunks[2], (ChunkEntry{name(2), 200, Codec::Zstd, 0, 0, 50}));
    EXPECT_EQ(m->packs, (std::vector<PackRef>{{packA, 1000}, {packB, 1000}}));
    EXPECT_EQ(m->files[0].chunks, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(m->files[2].chunks, (std::vector<std::uint32_t>{2, 1}));

    chunks::ManifestBuilder conflicting("1.0", "macos");
    conflicting.locate(name(1), 100, {packA, 1000, 0, 100, Codec::Raw});
    conflicting.locate(name(1), 101, {packA, 1000, 100, 101, Codec::Raw});
    conflicting.addFile("a", FileKind::File, 0644, 100, name(0xf1), {name(1)});
    auto refused = conflicting.build();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "build manifest: chunk " + crypto::toHex(name(1)) +
                                             " is named twice with different sizes (100 and 101)");

    chunks::ManifestBuilder unplaced("1.0", "macos");
    unplaced.addFile("a", FileKind::File, 0644, 100, name(0xf1), {name(1)});
    auto nowhere = unplaced.build();
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().message(), "build manifest: chunk " + crypto::toHex(name(1)) + " of \"a\" has no location");
}
