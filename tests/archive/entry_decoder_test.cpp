/*
 * These tests feed raw compressed bytes from real zip files to EntryDecoder and check both the
 * output and the errors. rawEntries writes an archive, lists it with readCentralDirectory and cuts
 * each entry's bytes out of the file. decode then runs the sequence the decoder needs: reset with
 * the entry's method, size and CRC, feed for each piece, and finish after the last. The same
 * decoder is often reused from entry to entry, including after failures, so reset must clear what
 * the previous entry left.
 */
#include "archive/entry_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/zip_directory.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

using archive::ArchiveEntry;
using archive::EntryDecoder;
using testing_support::TempDir;
using testing_support::ZipBuilder;
using testing_support::ZipEntry;
using testing_support::ZipMethod;

namespace {

// Deflates well but not trivially, and spans several output buffers.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // Within a block of 4096 bytes the letters repeat every 26 bytes, because 7 and 26 share no
    // factor. Each new block shifts them by one: index 4096 gives 28673 % 26 = 21, a 'v', where
    // the plain sequence would give 'u'.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
}

// Keeps the header values and the bytes apart, so a test can damage the data while the size and
// CRC stay as declared.
struct Raw {
    ArchiveEntry entry;
    std::string compressed;
};

// Writes the archive and returns each entry with its raw compressed bytes.
std::vector<Raw> rawEntries(const ZipBuilder& zip, const TempDir& dir) {
    zip.write(dir / "e.zip");
    const std::string bytes = testing_support::readFile(dir / "e.zip");
    auto entries = archive::readCentralDirectory((dir / "e.zip").string());
    // ASSERT macros work only in functions that return void, so a failure is thrown from here and
    // fails the calling test.
    if (!entries) throw std::runtime_error(entries.error().message());
    std::vector<Raw> out;
    for (auto& e : *entries) out.push_back(Raw{e, bytes.substr(e.dataOffset, e.compressedSize)});
    return out;
}

// On failure, output still holds what was delivered before the error, which lets a test check how
// much got through.
struct Decoded {
    std::string output;
    core::Status status;
};

// Feeds the raw bytes in pieces of `piece` bytes, then finishes.
Decoded decode(EntryDecoder& decoder, const Raw& raw, std::size_t piece) {
    Decoded d;
    decoder.reset(raw.entry.method, raw.entry.size, raw.entry.crc32);
    const auto* data = reinterpret_cast<const unsigned char*>(raw.compressed.data());
    auto collect = [&](std::span<const unsigned char> bytes) -> core::Status {
        d.output.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    };
    // For an entry without compressed bytes the loop does not run, and finish alone decides. piece
    // must not be zero, or the loop would never advance.
    for (std::size_t at = 0; at < raw.compressed.size(); at += piece) {
        // The last piece may be shorter: 204800 stored bytes in pieces of 50000 make four full
        // pieces and one of 4800.
        const std::size_t n = std::min(piece, raw.compressed.size() - at);
        // The first error ends decoding without a call to finish, so the decoder is left in the
        // middle of an entry until the next reset.
        if (d.status = decoder.feed({data + at, n}, collect); !d.status) return d;
    }
    // Data that ends too early shows up here, since while feeding the decoder cannot know that no
    // further piece will come.
    d.status = decoder.finish();
    return d;
}

}  // namespace

TEST(EntryDecoder, DecodesStoredAndDeflatedDataFedInPiecesOfAnySize) {
    TempDir dir;
    const std::string big = pattern(700 * 1024);
    ZipBuilder zip;
    zip.file("stored", big, ZipMethod::Store);
    zip.file("deflated", big);
    zip.file("empty-deflated", "");
    zip.file("empty-stored", "", ZipMethod::Store);
    const auto raws = rawEntries(zip, dir);

    EntryDecoder decoder;  // one decoder for every entry: reset must leave nothing behind
    // The sizes range from single bytes, which split the deflate stream at each possible byte, to
    // 1 << 30, which passes each entry in one call.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}, std::size_t{1} << 30}) {
        for (const Raw& raw : raws) {
            if (piece == 1 && raw.entry.size > 100000 && raw.entry.method == 0) continue;  // slow and adds nothing
            SCOPED_TRACE(raw.entry.name + " in pieces of " + std::to_string(piece));
            Decoded d = decode(decoder, raw, piece);
            ASSERT_TRUE(d.status) << d.status.error().message();
            EXPECT_EQ(d.output, raw.entry.name.starts_with("empty") ? "" : big);
        }
    }
}

TEST(EntryDecoder, ReportsDamagedEntriesInPlainWords) {
    TempDir dir;
    const std::string data = pattern(200 * 1024);
    ZipBuilder zip;
    zip.file("crc-stored", data, ZipMethod::Store).corruptCrc = true;
    zip.file("crc-deflated", data).corruptCrc = true;
    // The data has 204800 bytes. Declaring 1000 tests output beyond the declared size, and
    // declaring 307200 below tests input that runs out first.
    zip.file("size-understated-stored", data, ZipMethod::Store).patchedSize = 1000;
    zip.file("size-understated-deflated", data).patchedSize = 1000;
    zip.file("size-overstated-stored", data, ZipMethod::Store).patchedSize = 300 * 1024;
    zip.file("size-overstated-deflated", data).patchedSize = 300 * 1024;
    zip.file("bzip2", data, ZipMethod::Bzip2);
    zip.file("no-crc-given", data).patchedCrc = 0;  // not checked, so it decodes
    const auto raws = rawEntries(zip, dir);

    struct Expected {
        std::string name;
        std::string error;  // empty: decodes
    };
    const std::vector<Expected> expected = {
        {"crc-stored", "CRC error"},
        {"crc-deflated", "CRC error"},
        {"size-understated-stored", "data longer than the entry's size"},
        {"size-understated-deflated", "data longer than the entry's size"},
        {"size-overstated-stored", "unexpected end of data"},
        {"size-overstated-deflated", "unexpected end of data"},
        {"bzip2", "unsupported compression method 12"},
        {"no-crc-given", ""},
    };
    EntryDecoder decoder;
    ASSERT_EQ(raws.size(), expected.size());
    // Both lists follow the order in which the entries were added, so the index pairs them. A new
    // entry needs a line at the same place in expected.
    for (std::size_t i = 0; i < raws.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        Decoded d = decode(decoder, raws[i], 50000);
        if (expected[i].error.empty()) {
            EXPECT_TRUE(d.status) << d.status.error().message();
            EXPECT_EQ(d.output, data);
        } else {
            ASSERT_FALSE(d.status);
            EXPECT_EQ(d.status.error().message(), expected[i].error);
            EXPECT_LE(d.output.size(), raws[i].entry.size);  // never more than the header allows
        }
    }
}

TEST(EntryDecoder, ReportsCutAndCorruptDeflateStreams) {
    TempDir dir;
    ZipBuilder zip;
    zip.file("deflated", pattern(100 * 1024));
    Raw raw = rawEntries(zip, dir).front();
    EntryDecoder decoder;

    Raw cut = raw;
    // The first half is still a correct start of a deflate stream, so the fault is that the rest
    // is missing, not that the data is invalid.
    cut.compressed.resize(cut.compressed.size() / 2);
    Decoded d = decode(decoder, cut, 4096);
    ASSERT_FALSE(d.status);
    EXPECT_EQ(d.status.error().message(), "unexpected end of data");

    Raw garbage = raw;
    // Deflate reads bits from the low end of a byte. In 0xff the first bit marks the last block
    // and the next two, both 1, give the type 3.
    garbage.compressed.assign(64, '\xff');  // block type 3 does not exist
    d = decode(decoder, garbage, 4096);
    ASSERT_FALSE(d.status);
    EXPECT_EQ(d.status.error().message(), "invalid deflate data");

    // The same decoder still reads a sound entry after the failures.
    d = decode(decoder, raw, 4096);
    ASSERT_TRUE(d.status) << d.status.error().message();
    EXPECT_EQ(d.output, pattern(100 * 1024));
}

TEST(EntryDecoder, PassesOnTheReceiversError) {
    TempDir dir;
    ZipBuilder zip;
    zip.file("deflated", pattern(10000));
    Raw raw = rawEntries(zip, dir).front();
    EntryDecoder decoder;
    // reset and feed are called directly because the receiver inside decode does not fail. The
    // receiver's message must come back from feed unchanged.
    decoder.reset(raw.entry.method, raw.entry.size, raw.entry.crc32);
    auto status = decoder.feed({reinterpret_cast<const unsigned char*>(raw.compressed.data()), raw.compressed.size()},
                               [](std::span<const unsigned char>) -> core::Status { return core::fail("disk full"); });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "disk full");
}
