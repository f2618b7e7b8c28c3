/*
 * These tests cover the build index, a JSON description of an archive and its entries. One half
 * works on a small index made in memory: it is serialised, compared with exact text, parsed back,
 * and then damaged one field at a time to check what the parser refuses. The other half writes
 * real zip files to a temporary directory and lets computeIndex describe them. Results are
 * compared with digests worked out here by sha256Of, and the computed index also goes through
 * serialising and parsing.
 */
#include "archive/build_index.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

using archive::BuildIndex;
using archive::EntryKind;
using archive::IndexEntry;
using testing_support::TempDir;
using testing_support::ZipBuilder;
using testing_support::ZipMethod;

namespace {

// Gives the digest as lower-case hex, the form the parser accepts; the upper-case digest case
// below is refused.
std::string sha256Of(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    // The bytes must be unsigned: a negative char shifted right would index before the digits. The
    // high half comes first, so 0x2c gives digits[2] and digits[12], which is "2c".
    for (unsigned char c : digest) {
        static const char* digits = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// This has the length and alphabet of a SHA-256 digest without being computed from an archive,
// which is enough where the parser checks form.
const std::string kArchiveSha = std::string(64, 'a');

// Builds one entry of each kind. The data ranges must stay inside archiveSize or parsing would
// fail: the file ends at 1234 + 8 = 1242, within 2000.
BuildIndex smallIndex() {
    BuildIndex index;
    index.version = "1.2.0";
    index.platform = "macos";
    index.archiveSize = 2000;
    index.archiveSha256 = kArchiveSha;
    IndexEntry file;
    file.name = "Tarvine.app/Contents/MacOS/Tarvine";
    // JSON has no octal numbers, so this mode appears in the serialised text as decimal 493.
    file.mode = 0755;
    file.size = 10;
    file.sha256 = std::string(64, 'b');
    file.crc32 = 12345;
    file.method = 8;
    file.compressedSize = 8;
    file.dataOffset = 1234;
    IndexEntry link;
    link.name = "Tarvine.app/Contents/Frameworks/F.framework/Versions/Current";
    link.kind = EntryKind::Symlink;
    link.mode = 0777;
    link.size = 1;
    link.sha256 = std::string(64, 'c');
    link.compressedSize = 1;
    // 1999 + 1 = 2000, so the link's data ends exactly at the end of the archive. This is the
    // largest end that must still be accepted.
    link.dataOffset = 1999;
    IndexEntry folder;
    folder.name = "Tarvine.app/";
    folder.kind = EntryKind::Directory;
    folder.mode = 0755;
    // A directory has no contents, so its digest is that of zero bytes and not an empty string.
    folder.sha256 = sha256Of("");
    index.entries = {file, link, folder};
    return index;
}

}  // namespace

TEST(BuildIndex, SerializesToTheAgreedBytesAndParsesBack) {
    const BuildIndex index = smallIndex();
    const std::string json = archive::serializeIndex(index);
    // The comparison is on exact text, so a changed key order, an added space or a renamed key
    // fails here even if the JSON means the same.
    EXPECT_TRUE(json.starts_with(R"({"format":1,"version":"1.2.0","platform":"macos","archive_size":2000,)"
                                 R"("archive_sha256":")" +
                                 kArchiveSha + R"(","entries":[{"name":)"))
        << json;
    EXPECT_NE(json.find(R"({"name":"Tarvine.app/Contents/MacOS/Tarvine","kind":"file","mode":493,"size":10,"sha256":")" +
                        std::string(64, 'b') + R"(","crc32":12345,"method":8,"compressed_size":8,"offset":1234})"),
              std::string::npos)
        << json;
    EXPECT_EQ(archive::serializeIndex(index), json);  // the digest is over these bytes

    auto parsed = archive::parseIndex(json);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->version, "1.2.0");
    EXPECT_EQ(parsed->platform, "macos");
    EXPECT_EQ(parsed->archiveSize, 2000u);
    EXPECT_EQ(parsed->archiveSha256, kArchiveSha);
    ASSERT_EQ(parsed->entries.size(), 3u);
    EXPECT_EQ(parsed->entries[0].kind, EntryKind::File);
    EXPECT_EQ(parsed->entries[1].kind, EntryKind::Symlink);
    EXPECT_EQ(parsed->entries[2].kind, EntryKind::Directory);
    // Serialising the parsed index again also covers the entry fields that are not compared one by
    // one above.
    EXPECT_EQ(archive::serializeIndex(*parsed), json);
}

TEST(BuildIndex, RefusesMalformedIndexes) {
    const std::string good = archive::serializeIndex(smallIndex());
    // Returns a copy of the good JSON with the first match replaced, so each case has a single
    // change. A missing search text throws; otherwise the case would quietly test an undamaged
    // index. For "size":10 the first match is the file entry, as the quote before size keeps
    // "archive_size" from matching.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const auto at = s.find(from);
        if (at == std::string::npos) throw std::runtime_error("no " + from);
        return s.replace(at, from.size(), to);
    };
    struct Case {
        std::string name;
        std::string json;
        std::string error;  // part of the message
    };
    // Several values sit just past a limit: 4096 is 07777 + 1, 4294967296 is 2^32, and
    // 18446744073709551616 is 2^64. With a compressed size of 767 the data ends at 1234 + 767 =
    // 2001, one byte past the archive. An offset of 2000 is in range by itself, but 2000 more
    // bytes do not fit after it. The case that turns entries into an object adds a closing brace
    // to keep the JSON valid.
    const std::vector<Case> cases = {
        {"not JSON", "{\"format\":1,", "not valid JSON"},
        {"an array", "[1]", "not a JSON object"},
        {"a later format", replaced(R"("format":1)", R"("format":2)"), "format 2 is not supported"},
        {"format as text", replaced(R"("format":1)", R"("format":"1")"), "\"format\" is not a non-negative integer"},
        {"no format", replaced(R"("format":1,)", ""), "\"format\" is missing"},
        {"version not text", replaced(R"("version":"1.2.0")", R"("version":12)"), "\"version\" is not a string"},
        {"archive digest too short", replaced(kArchiveSha, "abc"), "\"archive_sha256\""},
        {"entries not a list", replaced(R"("entries":[)", R"("entries":{"x":[)") + "}", "\"entries\" is not an array"},
        {"mode beyond 07777", replaced(R"("mode":493)", R"("mode":4096)"), "\"mode\" is out of range"},
        {"negative size", replaced(R"("size":10)", R"("size":-10)"), "\"size\" is not a non-negative integer"},
        {"fractional size", replaced(R"("size":10)", R"("size":10.5)"), "\"size\" is not a non-negative integer"},
        {"size beyond 64 bits", replaced(R"("size":10)", R"("size":18446744073709551616)"), "\"size\""},
        {"crc beyond 32 bits", replaced(R"("crc32":12345)", R"("crc32":4294967296)"), "\"crc32\" is out of range"},
        {"unknown kind", replaced(R"("kind":"file")", R"("kind":"socket")"), "\"kind\""},
        {"upper-case digest", replaced(std::string(64, 'b'), std::string(64, 'B')), "\"sha256\""},
        {"empty name", replaced(R"("name":"Tarvine.app/")", R"("name":"")"), "\"name\""},
        {"name with a NUL", replaced(R"("name":"Tarvine.app/")", R"("name":"Tarvine\u0000.app/")"), "\"name\""},
        {"no name", replaced(R"("name":"Tarvine.app/",)", ""), "\"name\" is missing"},
        {"offset past the archive", replaced(R"("offset":1234)", R"("offset":2001)"), "\"offset\" is out of range"},
        {"data reaching past the archive", replaced(R"("compressed_size":8)", R"("compressed_size":767)"),
         "past the end of the archive"},
        {"offset and size that wrap around", replaced(R"("compressed_size":8,"offset":1234)",
                                                       R"("compressed_size":2000,"offset":2000)"),
         "past the end of the archive"},
        {"entry not an object", replaced(R"("entries":[)", R"("entries":[7,)"), "entry 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = archive::parseIndex(c.json);
        // A case that parses by mistake has no error to read, so the test must stop before the
        // next line.
        ASSERT_FALSE(parsed) << c.json;
        EXPECT_NE(parsed.error().message().find(c.error), std::string::npos) << parsed.error().message();
    }
}

TEST(BuildIndex, DescribesEveryEntryOfARealArchive) {
    TempDir dir;
    const std::string big(300 * 1024, 'q');
    ZipBuilder zip;
    zip.directory("Tarvine.app/");
    // 0100755 carries the regular-file type bits as well. The index is expected to keep the
    // permissions, 0755, and to express the type as the kind.
    zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\necho hi\n", 0100755);
    zip.file("Tarvine.app/Contents/Resources/big.pak", big);
    zip.file("Tarvine.app/Contents/Resources/stored.txt", "hello", ZipMethod::Store);
    zip.symlink("Tarvine.app/Contents/Frameworks/F.framework/F", "Versions/Current/F");
    zip.write(dir / "build.zip");
    // The raw archive bytes serve three checks: the archive size, the digest given to
    // computeIndex, and the position of the stored entry's data.
    const std::string bytes = testing_support::readFile(dir / "build.zip");

    auto index = archive::computeIndex((dir / "build.zip").string(), "2.0", "macos", sha256Of(bytes));
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ(index->version, "2.0");
    EXPECT_EQ(index->platform, "macos");
    EXPECT_EQ(index->archiveSize, bytes.size());
    EXPECT_EQ(index->archiveSha256, sha256Of(bytes));

    struct Expected {
        EntryKind kind;
        std::uint32_t mode;
        std::string contents;
    };
    // The order is that in which the entries were added. Files added without a Unix mode are
    // expected as 0666, and a symbolic link's contents are its target, here 18 bytes.
    const std::vector<Expected> expected = {
        {EntryKind::Directory, 0755, ""},
        {EntryKind::File, 0755, "#!/bin/sh\necho hi\n"},
        {EntryKind::File, 0666, big},
        {EntryKind::File, 0666, "hello"},
        {EntryKind::Symlink, 0777, "Versions/Current/F"},
    };
    ASSERT_EQ(index->entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const IndexEntry& e = index->entries[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.kind, expected[i].kind);
        EXPECT_EQ(e.mode, expected[i].mode);
        EXPECT_EQ(e.size, expected[i].contents.size());
        EXPECT_EQ(e.sha256, sha256Of(expected[i].contents));
    }
    // The digest of "hello" is written out so that one check does not depend on sha256Of, which
    // would hide a mistake shared by both sides.
    EXPECT_EQ(index->entries[3].sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    // This works because the entry is stored without compression, so its contents stand in the
    // archive as they are.
    EXPECT_EQ(bytes.substr(index->entries[3].dataOffset, 5), "hello");

    // What the server stores, the launcher reads back unchanged.
    auto reparsed = archive::parseIndex(archive::serializeIndex(*index));
    ASSERT_TRUE(reparsed) << reparsed.error().message();
    EXPECT_EQ(archive::serializeIndex(*reparsed), archive::serializeIndex(*index));
}

TEST(BuildIndex, ComputingFailsOnADamagedEntryOrWhenStopped) {
    TempDir dir;
    ZipBuilder zip;
    zip.file("fine.txt", "fine");
    // One damaged entry must fail the whole computation, even after a sound one. The error names
    // the entry, so its path is part of the expected message.
    zip.file("Tarvine.app/Contents/Resources/big.pak", std::string(1000, 'x')).corruptCrc = true;
    zip.write(dir / "damaged.zip");
    auto damaged = archive::computeIndex((dir / "damaged.zip").string(), "1", "macos", kArchiveSha);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message(), "\"Tarvine.app/Contents/Resources/big.pak\": CRC error");

    testing_support::writeFile(dir / "text.zip", "this is not an archive");
    EXPECT_FALSE(archive::computeIndex((dir / "text.zip").string(), "1", "macos", kArchiveSha));

    ZipBuilder sound;
    sound.file("a.txt", "a");
    sound.write(dir / "sound.zip");
    // The stop is requested before the call, so the outcome does not depend on timing. The archive
    // is sound, which leaves the stop as the reason for failing.
    std::stop_source stop;
    stop.request_stop();
    auto stopped = archive::computeIndex((dir / "sound.zip").string(), "1", "macos", kArchiveSha, stop.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), core::kCanceledText);
}

TEST(BuildIndex, RefusesNamesThatAreNotUtf8) {
    TempDir dir;
    ZipBuilder zip;
    // In UTF-8 the byte 0xE9 starts a three-byte sequence, but a full stop follows it, so the name
    // cannot be valid.
    zip.file("caf\xe9.txt", "latin-1 name");
    zip.write(dir / "latin1.zip");
    auto index = archive::computeIndex((dir / "latin1.zip").string(), "1", "macos", kArchiveSha);
    ASSERT_FALSE(index);
    EXPECT_NE(index.error().message().find("not valid UTF-8"), std::string::npos) << index.error().message();
}
