/*
 * These tests check how readCentralDirectory lists a zip archive and how it refuses a damaged one.
 * Ordinary archives come from ZipBuilder, while zip64Archive puts a Zip64 file together byte by
 * byte. The small put and append helpers write little-endian numbers, either over existing bytes
 * or at the end of a string. Damaged archives are made by patching header fields at fixed
 * distances from a signature found in a good file. Each result is then read from disk, as the
 * reader takes a path.
 */
#include "archive/zip_directory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

using archive::ArchiveEntry;
using archive::EntryKind;
using archive::readCentralDirectory;
using testing_support::TempDir;
using testing_support::ZipBuilder;
using testing_support::ZipMethod;

namespace {

// Low byte first, so the bytes 2e 01 give 0x012e. The casts to unsigned char keep a byte of 0x80
// or more from being sign-extended over the other half. The caller must make sure that at + 1 is
// inside the string.
std::uint16_t get16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
// Overwrites two bytes in place and never grows the string, so offsets measured earlier stay
// valid.
void put16(std::string& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v & 0xff);
    b[at + 1] = static_cast<char>(v >> 8);
}
// The low half goes first: 0x7fffffff becomes ff ff ff 7f.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v));
    put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
void append16(std::string& b, std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>(v >> 8));
}
void append32(std::string& b, std::uint32_t v) {
    append16(b, static_cast<std::uint16_t>(v));
    append16(b, static_cast<std::uint16_t>(v >> 16));
}
void append64(std::string& b, std::uint64_t v) {
    append32(b, static_cast<std::uint32_t>(v));
    append32(b, static_cast<std::uint32_t>(v >> 32));
}

std::size_t endRecord(const std::string& zip) {
    // Takes the last signature in the file. On an archive whose comment contains the same bytes
    // this would find the comment, so call it before adding one.
    std::size_t at = zip.rfind(std::string("PK\x05\x06", 4));
    if (at == std::string::npos) throw std::runtime_error("no end record");
    return at;
}

// A one-entry stored archive in the Zip64 layout: every size and offset in
// the classic headers saturated, the real values in Zip64 extra fields and
// the Zip64 end records. libzip writes this layout only for entries over
// 4 GiB, too large for a unit test.
std::string zip64Archive(const std::string& name, const std::string& data, std::uint32_t crc) {
    std::string z;
    const std::size_t padding = 5;  // the local header does not start at 0
    z.append(padding, 'x');
    const std::uint64_t local = z.size();
    append32(z, 0x04034b50);
    append16(z, 45);
    append16(z, 0);
    append16(z, 0);  // stored
    append32(z, 0);  // time, date
    append32(z, crc);
    // Both sizes are saturated, which sends a reader to the Zip64 extra field for the real ones.
    append32(z, 0xffffffff);
    append32(z, 0xffffffff);
    append16(z, static_cast<std::uint16_t>(name.size()));
    // The extra field's length: 2 bytes of id, 2 of length and two sizes of 8. It must match what
    // is appended after the name, or the data would seem to start elsewhere.
    append16(z, 20);
    z += name;
    append16(z, 1);
    append16(z, 16);
    append64(z, data.size());
    append64(z, data.size());
    z += data;

    // Remembered because the Zip64 end record needs the directory's offset and, through
    // centralSize, its length.
    const std::uint64_t central = z.size();
    append32(z, 0x02014b50);
    // The high byte 3 names Unix as the creating system, which gives the mode in the upper half of
    // the external attributes its meaning.
    append16(z, (3 << 8) | 45);
    append16(z, 45);
    append16(z, 0);
    append16(z, 0);
    append32(z, 0);
    append32(z, crc);
    append32(z, 0xffffffff);
    append32(z, 0xffffffff);
    append16(z, static_cast<std::uint16_t>(name.size()));
    // 32 bytes: 4 for the empty unrelated field, 4 for the Zip64 field's id and length, and 24 for
    // its three values.
    append16(z, 4 + 8 * 3 + 4);
    append16(z, 0);
    append16(z, 0);
    append16(z, 0);
    append32(z, 0100750u << 16);
    append32(z, 0xffffffff);
    z += name;
    append16(z, 0x5455);  // an unrelated extra field before the Zip64 one
    append16(z, 0);
    // The values must follow in this order: size, compressed size, local header offset. The two
    // sizes are equal because the data is stored.
    append16(z, 1);
    append16(z, 24);
    append64(z, data.size());
    append64(z, data.size());
    append64(z, local);
    // Taken before the end records are appended, so it covers the directory alone.
    const std::uint64_t centralSize = z.size() - central;

    const std::uint64_t record = z.size();
    append32(z, 0x06064b50);
    // The length of the rest of this record, without the signature and this field itself: 2 + 2 +
    // 4 + 4 + 4 * 8 = 44.
    append64(z, 44);
    append16(z, 45);
    append16(z, 45);
    append32(z, 0);
    append32(z, 0);
    append64(z, 1);
    append64(z, 1);
    append64(z, centralSize);
    append64(z, central);
    append32(z, 0x07064b50);
    append32(z, 0);
    // The locator holds the position of the Zip64 end record, which a reader needs to get there
    // from the end of the file.
    append64(z, record);
    append32(z, 1);
    append32(z, 0x06054b50);
    append16(z, 0);
    append16(z, 0);
    // The entry counts are saturated as well, so the real count of 1 stands only in the Zip64
    // record.
    append16(z, 0xffff);
    append16(z, 0xffff);
    append32(z, 0xffffffff);
    append32(z, 0xffffffff);
    append16(z, 0);
    return z;
}

}  // namespace

TEST(ZipDirectory, ListsEveryKindWithItsModeSizesAndDataOffset) {
    TempDir dir;
    ZipBuilder zip;
    zip.file("stored.txt", "stored bytes", ZipMethod::Store);
    zip.file("deflated.txt", std::string(5000, 'z'));
    // The mode includes the set-user-ID bit. The listing is expected to keep it, as 04755, and to
    // drop the file type bits.
    zip.unixFile("Game.app/Contents/MacOS/Game", "#!/bin/sh\n", 0104755);
    zip.directory("Game.app/");
    zip.symlink("Game.app/Current", "Versions/A");
    zip.fatFile("readonly.txt", "r", testing_support::kFatReadOnly);
    zip.fatFile("ntfs.txt", "n", 0, testing_support::kSystemNtfs);
    zip.fatFile("fatdir", "", testing_support::kFatDirectory);
    // The type bits say named pipe. The entry is expected as a plain file with its permissions
    // kept.
    zip.unixFile("fifo", "", 0010644);
    zip.unixFile("macos-link", "target", 0120755).system = testing_support::kSystemMacOS;
    zip.fatFile("fat-link-bits", "x", 0xA1FF0000u);  // symbolic-link bits mean nothing from FAT
    zip.write(dir / "a.zip");
    const std::string bytes = testing_support::readFile(dir / "a.zip");

    auto entries = readCentralDirectory((dir / "a.zip").string());
    ASSERT_TRUE(entries) << entries.error().message();

    struct Expected {
        std::string name;
        EntryKind kind;
        std::uint32_t mode;
        std::uint64_t size;
        std::uint16_t method;
    };
    // The order is that of the archive, not of the names: "Game.app/" stays behind the file inside
    // it.
    const std::vector<Expected> expected = {
        {"stored.txt", EntryKind::File, 0666, 12, 0},
        {"deflated.txt", EntryKind::File, 0666, 5000, 8},
        {"Game.app/Contents/MacOS/Game", EntryKind::File, 04755, 10, 8},
        {"Game.app/", EntryKind::Directory, 0755, 0, 0},
        {"Game.app/Current", EntryKind::Symlink, 0777, 10, 0},
        {"readonly.txt", EntryKind::File, 0444, 1, 8},
        {"ntfs.txt", EntryKind::File, 0666, 1, 8},
        {"fatdir", EntryKind::Directory, 0755, 0, 8},
        {"fifo", EntryKind::File, 0644, 0, 8},
        {"macos-link", EntryKind::Symlink, 0755, 6, 8},
        {"fat-link-bits", EntryKind::File, 0666, 1, 8},
    };
    ASSERT_EQ(entries->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const ArchiveEntry& e = (*entries)[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(e.name, expected[i].name);
        EXPECT_EQ(e.kind, expected[i].kind);
        EXPECT_EQ(e.mode, expected[i].mode);
        EXPECT_EQ(e.size, expected[i].size);
        // The method is compared for entries with contents only, so the value given above for an
        // empty entry is not checked.
        if (expected[i].size > 0) EXPECT_EQ(e.method, expected[i].method);
        EXPECT_LE(e.dataOffset + e.compressedSize, bytes.size());
    }
    // The offset points at the data itself, past the local header's name and extra field.
    const ArchiveEntry& stored = (*entries)[0];
    EXPECT_EQ(stored.compressedSize, 12u);
    EXPECT_EQ(bytes.substr(stored.dataOffset, stored.compressedSize), "stored bytes");
    EXPECT_NE(stored.crc32, 0u);
    EXPECT_LT((*entries)[1].compressedSize, 5000u);
}

TEST(ZipDirectory, ReadsZip64Records) {
    TempDir dir;
    const std::string data = "sixty-four bit sizes";
    // The CRC is a made-up value that is easy to recognise. Listing hands it on without comparing
    // it with the data.
    testing_support::writeFile(dir / "z64.zip", zip64Archive("big.bin", data, 0x12345678));

    auto entries = readCentralDirectory((dir / "z64.zip").string());
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_EQ(entries->size(), 1u);
    const ArchiveEntry& e = entries->front();
    EXPECT_EQ(e.name, "big.bin");
    EXPECT_EQ(e.kind, EntryKind::File);
    EXPECT_EQ(e.mode, 0750u);
    EXPECT_EQ(e.size, data.size());
    EXPECT_EQ(e.compressedSize, data.size());
    EXPECT_EQ(e.crc32, 0x12345678u);
    // The padding of 5, the fixed part of the local header of 30, the 7 letters of "big.bin" and
    // the 20 bytes of extra field put the data at 62.
    EXPECT_EQ(e.dataOffset, 5u + 30u + 7u + 20u);
}

TEST(ZipDirectory, RefusesAZip64FieldTooShortForTheSaturatedValues) {
    TempDir dir;
    std::string bytes = zip64Archive("big.bin", "data", 0);
    const std::size_t central = bytes.find(std::string("PK\x01\x02", 4));
    // A central header has 46 fixed bytes. The 7 is the length of "big.bin", so another name would
    // need another number here.
    const std::size_t zip64Field = central + 46 + 7 + 4;  // past the name and the empty 0x5455 field
    // Makes sure that the offset really lands on the Zip64 field's id before its length is
    // changed.
    ASSERT_EQ(get16(bytes, zip64Field), 1);
    // The total extra length and the bytes behind the field stay as they were, so the reader has
    // to go by the field's own length.
    put16(bytes, zip64Field + 2, 8);  // room for the size only; compressed size and offset are missing
    testing_support::writeFile(dir / "z64.zip", bytes);

    auto entries = readCentralDirectory((dir / "z64.zip").string());
    ASSERT_FALSE(entries);
    EXPECT_NE(entries.error().message().find("Zip64 extra field too short"), std::string::npos)
        << entries.error().message();
}

TEST(ZipDirectory, FindsTheEndRecordBehindACommentThatLooksLikeOne) {
    TempDir dir;
    ZipBuilder zip;
    zip.file("a.txt", "a");
    zip.write(dir / "c.zip");
    std::string bytes = testing_support::readFile(dir / "c.zip");
    // A comment holding an end-record signature with an impossible comment length.
    const std::string comment = std::string("PK\x05\x06", 4) + std::string(18, '\xff');
    // The comment length is at offset 20 of the end record. It is patched before the comment is
    // appended, because endRecord would then find the false signature. The comment's 22 bytes are
    // as long as an end record, and its last two would claim 65535 more bytes.
    put16(bytes, endRecord(bytes) + 20, static_cast<std::uint16_t>(comment.size()));
    bytes += comment;
    testing_support::writeFile(dir / "c.zip", bytes);

    auto entries = readCentralDirectory((dir / "c.zip").string());
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().name, "a.txt");
}

TEST(ZipDirectory, RefusesDamagedAndHostileArchives) {
    TempDir dir;
    ZipBuilder zip;
    zip.file("one.txt", std::string(300, 'a'));
    zip.file("two.txt", "second", ZipMethod::Store);
    zip.write(dir / "good.zip");
    const std::string good = testing_support::readFile(dir / "good.zip");
    const std::size_t end = endRecord(good);
    const std::size_t central = good.find(std::string("PK\x01\x02", 4));
    // Starts 4 bytes after the first signature so that the same header is not found again.
    const std::size_t secondCentral = good.find(std::string("PK\x01\x02", 4), central + 4);

    struct Case {
        std::string name;
        std::function<void(std::string&)> damage;
    };
    // Offsets from end address the end record: 4 is the disk number, 8 and 10 the entry counts, 12
    // the directory's size and 16 its offset. From a central header, 20 is the compressed size, 28
    // the name length, 30 the extra length and 42 the local header offset.
    const std::vector<Case> cases = {
        {"empty file", [](std::string& b) { b.clear(); }},
        {"not a zip", [](std::string& b) { b = std::string(4096, 'q'); }},
        {"cut inside the central directory", [&](std::string& b) { b.erase(central + 10, 30); }},
        {"directory offset past the end", [&](std::string& b) { put32(b, end + 16, 0x7fffffff); }},
        {"directory size past the end record", [&](std::string& b) { put32(b, end + 12, 0x7fffffff); }},
        {"entry count beyond what fits", [&](std::string& b) {
             // 65535 headers of at least 46 bytes would take about 3 MB, far more than this small
             // archive holds.
             put16(b, end + 8, 0xffff);
             put16(b, end + 10, 0xffff);
         }},
        {"one entry more than stored", [&](std::string& b) {
             // Two headers exist, so a third would have to be read where the end record begins.
             put16(b, end + 8, 3);
             put16(b, end + 10, 3);
         }},
        {"central header signature damaged", [&](std::string& b) { b[secondCentral] = 'X'; }},
        {"name length past the directory", [&](std::string& b) { put16(b, secondCentral + 28, 0xffff); }},
        {"extra field length past the directory", [&](std::string& b) { put16(b, secondCentral + 30, 0xffff); }},
        {"local header offset past the directory", [&](std::string& b) { put32(b, secondCentral + 42, 0x7ffffff0); }},
        {"local header offset onto garbage", [&](std::string& b) { put32(b, secondCentral + 42, 3); }},
        {"compressed size past the directory", [&](std::string& b) { put32(b, central + 20, 0x7ffffff0); }},
        {"saturated size without a Zip64 field", [&](std::string& b) { put32(b, central + 20, 0xffffffff); }},
        {"split archive", [&](std::string& b) { put16(b, end + 4, 1); }},
        {"Zip64 locator pointing past the end", [&](std::string& b) {
             std::string locator;
             append32(locator, 0x07064b50);
             append32(locator, 0);
             append64(locator, 0xffffffffffffull);
             append32(locator, 1);
             // The locator belongs directly before the end record. The central directory lies in
             // front of the insertion, so its recorded offset still holds.
             b.insert(end, locator);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages its own copy of the good bytes, so the offsets measured above fit
        // every time.
        std::string bytes = good;
        c.damage(bytes);
        testing_support::writeFile(dir / "bad.zip", bytes);
        auto entries = readCentralDirectory((dir / "bad.zip").string());
        ASSERT_FALSE(entries);
        EXPECT_NE(entries.error().message().find("invalid zip archive"), std::string::npos)
            << entries.error().message();
    }
}

TEST(ZipDirectory, ReportsAMissingFile) {
    TempDir dir;
    auto entries = readCentralDirectory((dir / "absent.zip").string());
    ASSERT_FALSE(entries);
    // The error must name the file, so that a missing archive can be told from a damaged one.
    EXPECT_NE(entries.error().message().find("absent.zip"), std::string::npos);
}
