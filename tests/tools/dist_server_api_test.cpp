// The server's API as the launcher speaks it, over real loopback connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "archive/build_index.hpp"
#include "file_body.hpp"
#include "crypto/base64.hpp"
#include "release/signing.hpp"
#include "server_fixture.hpp"
#include "support/launcher_update_server.hpp"
#include "support/zip_builder.hpp"

namespace {

using namespace tools_test;
using nlohmann::json;
namespace fs = std::filesystem;

// Each test starts with a running server on an empty temporary directory and speaks to it through
// the same routes as the launcher. Calling start again restarts the server, with other options if
// wanted, on the data already published.
class DistServerApi : public ::testing::Test {
protected:
    void SetUp() override { start(serverOptions(dir)); }
    void start(distserver::ServerOptions options) {
        // The old server has to be gone first: make_unique builds the new one before the
        // assignment would destroy the old, and two servers would then share one data directory.
        server.reset();
        server = std::make_unique<RunningServer>(std::move(options));
    }

    // Failures are recorded without ending the test. When no answer came at all, the result is a
    // null JSON value; otherwise it is the parsed answer to the upload.
    json publish(const std::string& version, const std::string& platform, const std::string& archive) {
        auto response = postUpload(server->dist(), kAdminKey, multipartBody(buildForm(version, platform, archive)));
        EXPECT_TRUE(response) << response.error().message();
        if (!response) return {};
        EXPECT_EQ(response->head.status, 200) << response->body;
        return json::parse(response->body);
    }
    net::BufferedResponse latest(const std::string& platform) {
        return get(server->dist() + "/api/v1/builds/latest?platform=" + platform);
    }
    net::BufferedResponse download(const std::string& version, const std::string& platform,
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
        return get(server->dist() + "/api/v1/builds/download/" + version + "/" + platform, std::move(headers));
    }
    std::vector<std::string> filesIn(const std::string& sub) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir / "data" / sub)) names.push_back(entry.path().filename().string());
        // Directory order is unspecified, so the names are sorted to let tests compare them with
        // fixed lists. A missing directory makes the iterator throw, which fails the test.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared before the server so that it is destroyed after it.
    TempDir dir;
    std::unique_ptr<RunningServer> server;
};

TEST_F(DistServerApi, LatestIsNotFoundUntilABuildIsPublishedThenDescribesIt) {
    EXPECT_EQ(latest("macos").head.status, 404);

    const std::string archive = sampleBytes(300000, 1);
    publish("1.4.2", "macos", archive);
    const auto answer = latest("macos");
    ASSERT_EQ(answer.head.status, 200);
    const json body = json::parse(answer.body);
    EXPECT_EQ(body["status"], "ok");
    const json& data = body["data"];
    EXPECT_EQ(data["version"], "1.4.2");
    EXPECT_EQ(data["platform"], "macos");
    // The size has to be a JSON integer; a number in quotes would fail here.
    ASSERT_TRUE(data["size"].is_number_integer());
    EXPECT_EQ(data["size"].get<std::int64_t>(), 300000);
    EXPECT_EQ(data["sha256"], sha256Hex(archive));
    EXPECT_TRUE(std::regex_match(data["uploaded_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    // A build for one platform leaves the others without an answer.
    EXPECT_EQ(latest("windows").head.status, 404);
}

TEST_F(DistServerApi, LatestFollowsTheMostRecentPublicationOfEachPlatform) {
    publish("1.0", "macos", sampleBytes(1000, 1));
    publish("2.0", "windows", sampleBytes(1000, 2));
    publish("1.1", "macos", sampleBytes(1000, 3));
    // The order of publication decides, per platform: the windows build published in between does
    // not hide macos 1.1.
    EXPECT_EQ(json::parse(latest("macos").body)["data"]["version"], "1.1");
    EXPECT_EQ(json::parse(latest("windows").body)["data"]["version"], "2.0");

    // Publishing an existing version again replaces it and makes it the newest: a rollback.
    const std::string rebuilt = sampleBytes(2000, 4);
    publish("1.0", "macos", rebuilt);
    const json data = json::parse(latest("macos").body)["data"];
    EXPECT_EQ(data["version"], "1.0");
    EXPECT_EQ(data["sha256"], sha256Hex(rebuilt));
    EXPECT_EQ(download("1.0", "macos").body, rebuilt);

    const auto manifest = get(server->dist() + "/api/v1/builds/manifest", {{"X-Admin-Key", kAdminKey}});
    ASSERT_EQ(manifest.head.status, 200);
    std::vector<std::string> listed;
    for (const auto& b : json::parse(manifest.body)) listed.push_back(b["version"].get<std::string>() + "/" + b["platform"].get<std::string>());
    // The manifest lists builds in order of publication. 1.0/macos came first, but its second
    // publication replaced that record and moved it to the end, so four uploads leave three
    // entries.
    EXPECT_THAT(listed, ::testing::ElementsAre("2.0/windows", "1.1/macos", "1.0/macos"));
    // The replaced archive is gone from the disk.
    EXPECT_EQ(filesIn("archives").size(), 3u);
}

// The bytes of a small build with stored, deflated, executable and link entries.
std::string gameArchive(const TempDir& dir, const std::string& executable) {
    // The order of the entries matters: tests reach them by position, with the executable at 1,
    // data.pak at 2, Info.plist at 3 and the link at 4.
    testing_support::ZipBuilder zip;
    zip.directory("Tarvine.app/");
    zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", executable, 0100755);
    zip.file("Tarvine.app/Contents/Resources/data.pak", sampleBytes(200000, 9));
    zip.file("Tarvine.app/Contents/Info.plist", "<plist/>", testing_support::ZipMethod::Store);
    zip.symlink("Tarvine.app/Contents/Frameworks/F.framework/F", "Versions/Current/F");
    // The same file name is used on each call, so the archive on disk is the latest one; callers
    // work with the returned bytes.
    zip.write(dir / "game.zip");
    return readFile(dir / "game.zip");
}

TEST_F(DistServerApi, EveryPublishedZipHasAnIndexWhoseDigestTheLatestAnswerGives) {
    const std::string archive = gameArchive(dir, "#!/bin/sh\nexec game\n");
    publish("2.0", "macos", archive);
    const json data = json::parse(latest("macos").body)["data"];
    ASSERT_TRUE(data.contains("index_sha256")) << data.dump();

    const auto answer = get(server->dist() + "/api/v1/builds/index/macos/2.0");
    ASSERT_EQ(answer.head.status, 200) << answer.body;
    EXPECT_EQ(*answer.head.header("content-type"), "application/json");
    // The digest covers the index body exactly as sent, so a client can check what it received
    // against the latest answer before parsing it.
    EXPECT_EQ(sha256Hex(answer.body), data["index_sha256"]);

    auto index = archive::parseIndex(answer.body);
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ(index->version, "2.0");
    EXPECT_EQ(index->platform, "macos");
    EXPECT_EQ(index->archiveSize, archive.size());
    EXPECT_EQ(index->archiveSha256, sha256Hex(archive));
    std::vector<std::string> names;
    for (const auto& e : index->entries) names.push_back(e.name);
    EXPECT_THAT(names, ::testing::ElementsAre("Tarvine.app/", "Tarvine.app/Contents/MacOS/Tarvine",
                                              "Tarvine.app/Contents/Resources/data.pak",
                                              "Tarvine.app/Contents/Info.plist",
                                              "Tarvine.app/Contents/Frameworks/F.framework/F"));
    // The zip entry was written with 0100755; the index keeps the permission bits and drops the
    // file type.
    EXPECT_EQ(index->entries[1].mode, 0755u);
    // The digest is that of the unpacked contents, not of the compressed bytes in the archive.
    EXPECT_EQ(index->entries[2].sha256, sha256Hex(sampleBytes(200000, 9)));
    EXPECT_EQ(index->entries[4].kind, archive::EntryKind::Symlink);
    // The offsets describe the archive the download route sends.
    const auto& plist = index->entries[3];
    // This entry is stored without compression, so its raw bytes in the archive are its text.
    // "<plist/>" has 8 bytes, and as a range includes its last byte, the request runs from
    // dataOffset to dataOffset + 7.
    const auto range = download("2.0", "macos", {{"Range", "bytes=" + std::to_string(plist.dataOffset) + "-" +
                                                               std::to_string(plist.dataOffset + plist.compressedSize - 1)}});
    EXPECT_EQ(range.body, "<plist/>");
}

TEST_F(DistServerApi, AnUploadThatIsNotAZipIsPublishedWithoutAnIndex) {
    publish("1.0", "windows", sampleBytes(5000, 3));
    const json data = json::parse(latest("windows").body)["data"];
    EXPECT_EQ(data["version"], "1.0");
    EXPECT_FALSE(data.contains("index_sha256")) << data.dump();
    // A build without an index and a version that was never published both give 404, whereas an
    // unknown platform is a bad request.
    EXPECT_EQ(get(server->dist() + "/api/v1/builds/index/windows/1.0").head.status, 404);
    EXPECT_EQ(get(server->dist() + "/api/v1/builds/index/windows/9.9").head.status, 404);
    EXPECT_EQ(get(server->dist() + "/api/v1/builds/index/ios/1.0").head.status, 400);
}

TEST_F(DistServerApi, ReplacedBuildsTakeTheirIndexWithThemAndSharedArchivesKeepTheirs) {
    const std::string first = gameArchive(dir, "first");
    publish("1.0", "macos", first);
    publish("1.1", "macos", first);  // the same bytes under a second version: each names its own version
    const std::string index10 = get(server->dist() + "/api/v1/builds/index/macos/1.0").body;
    const std::string index11 = get(server->dist() + "/api/v1/builds/index/macos/1.1").body;
    ASSERT_TRUE(archive::parseIndex(index10) && archive::parseIndex(index11));
    EXPECT_EQ(archive::parseIndex(index10)->version, "1.0");
    EXPECT_EQ(archive::parseIndex(index11)->version, "1.1");

    // Replaces 1.0 only. The first archive is still the one behind 1.1 and must stay, together
    // with the index that names 1.1.
    publish("1.0", "macos", gameArchive(dir, "second"));
    auto isIndex = [](const std::string& name) { return name.ends_with(".index.json"); };
    const auto files = filesIn("archives");
    EXPECT_EQ(std::count_if(files.begin(), files.end(), isIndex), 2);
    EXPECT_EQ(files.size(), 4u);  // two archives, two indexes
    // Publishing 1.0 again made it the latest, so this digest must belong to the new index of 1.0.
    const json data = json::parse(latest("macos").body)["data"];
    EXPECT_EQ(sha256Hex(get(server->dist() + "/api/v1/builds/index/macos/1.0").body), data["index_sha256"]);
    EXPECT_EQ(get(server->dist() + "/api/v1/builds/index/macos/1.1").body, index11);
}

TEST_F(DistServerApi, BuildsPublishedByAnOlderServerAreIndexedAtStart) {
    const std::string archive = gameArchive(dir, "older");
    publish("3.0", "macos", archive);
    // Stopped before its files are changed, so that the edits meet no running server and the next
    // start has to read them from disk.
    server.reset();
    // What a server without indexes leaves behind: no index files, no field in the manifest.
    for (const auto& entry : fs::directory_iterator(dir / "data" / "archives")) {
        if (entry.path().filename().string().ends_with(".index.json")) fs::remove(entry.path());
    }
    json manifest = json::parse(readFile(dir / "data" / "manifest.json"));
    for (auto& b : manifest["builds"]) b.erase("index_sha256");
    writeFile(dir / "data" / "manifest.json", manifest.dump(2));

    start(serverOptions(dir));
    const json data = json::parse(latest("macos").body)["data"];
    ASSERT_TRUE(data.contains("index_sha256")) << data.dump();
    const auto answer = get(server->dist() + "/api/v1/builds/index/macos/3.0");
    ASSERT_EQ(answer.head.status, 200);
    EXPECT_EQ(sha256Hex(answer.body), data["index_sha256"]);
    // The index made at start must describe the archive that was published before the restart.
    EXPECT_EQ(archive::parseIndex(answer.body)->archiveSha256, sha256Hex(archive));
    // Recorded, so that the next start need not read the archive again.
    EXPECT_EQ(json::parse(readFile(dir / "data" / "manifest.json"))["builds"][0]["index_sha256"], data["index_sha256"]);

    // An index file that was damaged is made again.
    const std::string indexName = data["index_sha256"].get<std::string>() + ".index.json";
    // The file is named after its digest, so "{}" under this name can be recognised as damaged by
    // hashing it.
    server.reset();
    writeFile(dir / "data" / "archives" / indexName, "{}");
    start(serverOptions(dir));
    // The remade index has to be identical byte for byte, since its digest is already recorded in
    // the manifest and handed to launchers.
    EXPECT_EQ(get(server->dist() + "/api/v1/builds/index/macos/3.0").body, answer.body);
}

TEST_F(DistServerApi, LatestRefusesAMissingOrUnknownPlatform) {
    EXPECT_EQ(get(server->dist() + "/api/v1/builds/latest").head.status, 400);
    EXPECT_EQ(latest("ios").head.status, 400);
}

TEST_F(DistServerApi, DownloadAnswersRangesAsAResumingLauncherNeeds) {
    const std::string archive = sampleBytes(100000, 7);
    publish("3.1", "macos", archive);
    // A null range means that no Range header is sent. The from and length columns describe the
    // slice of the archive expected as the body; they are not used for 416, whose body is not
    // compared.
    const struct {
        const char* range;
        long status;
        const char* contentRange;  // nullptr: header absent
        std::size_t from;
        std::size_t length;
    } cases[] = {
        {nullptr, 200, nullptr, 0, 100000},
        {"bytes=0-", 206, "bytes 0-99999/100000", 0, 100000},
        {"bytes=40000-", 206, "bytes 40000-99999/100000", 40000, 60000},
        {"bytes=99999-", 206, "bytes 99999-99999/100000", 99999, 1},
        {"bytes=100000-", 416, "bytes */100000", 0, 0},   // a partial file that is already complete
        {"bytes=250000-", 416, "bytes */100000", 0, 0},
        {"bytes=10-19", 206, "bytes 10-19/100000", 10, 10},
        {"bytes=-100", 206, "bytes 99900-99999/100000", 99900, 100},
        {"bytes=0-9,20-29", 200, nullptr, 0, 100000},    // several ranges: the whole archive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range ? c.range : "no Range");
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.range) headers.emplace_back("Range", c.range);
        const auto answer = download("3.1", "macos", headers);
        EXPECT_EQ(answer.head.status, c.status);
        // The lookup gives a null pointer for a header that is absent, which is what the answers
        // of status 200 must show.
        const std::string* contentRange = answer.head.header("content-range");
        if (c.contentRange) {
            ASSERT_NE(contentRange, nullptr);
            EXPECT_EQ(*contentRange, c.contentRange);
        } else {
            EXPECT_EQ(contentRange, nullptr);
        }
        if (c.status != 416) {
            // Compared as a plain condition so that a failure prints the size received and not
            // 100000 bytes of data.
            EXPECT_TRUE(answer.body == archive.substr(c.from, c.length)) << "body of " << answer.body.size() << " bytes";
            EXPECT_EQ(*answer.head.header("content-length"), std::to_string(c.length));
        }
    }
    EXPECT_EQ(*download("3.1", "macos").head.header("accept-ranges"), "bytes");
}

TEST_F(DistServerApi, DownloadOfAnythingUnpublishedIsNotFound) {
    publish("1.0", "macos", sampleBytes(100, 1));
    EXPECT_EQ(download("1.1", "macos").head.status, 404);
    EXPECT_EQ(download("1.0", "windows").head.status, 404);
    EXPECT_EQ(download("1.0", "..").head.status, 404);
    // Without the platform segment the path names no build.
    EXPECT_EQ(get(server->dist() + "/api/v1/builds/download/1.0").head.status, 404);
}

TEST_F(DistServerApi, ManifestNeedsTheExactAdminKey) {
    publish("1.0", "linux", sampleBytes(100, 1));
    const std::string url = server->dist() + "/api/v1/builds/manifest";
    EXPECT_EQ(get(url).head.status, 401);
    // Near misses count as misses: the last key in the list is the right one without its first
    // character.
    for (const std::string& key : std::vector<std::string>{"", "wrong", "Correct horse battery staple", std::string(kAdminKey).substr(1)}) {
        EXPECT_EQ(get(url, {{"X-Admin-Key", key}}).head.status, 401) << '"' << key << '"';
    }
    const auto answer = get(url, {{"X-Admin-Key", kAdminKey}});
    ASSERT_EQ(answer.head.status, 200);
    const json list = json::parse(answer.body);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["version"], "1.0");
    EXPECT_EQ(list[0]["platform"], "linux");
}

TEST_F(DistServerApi, AServerWithoutKeysRefusesEveryKey) {
    auto options = serverOptions(dir);
    // With no keys file there is no valid key. A request that carries one is refused like any
    // other, on the manifest and on the upload.
    options.adminKeysFile.reset();
    start(options);
    EXPECT_EQ(get(server->dist() + "/api/v1/builds/manifest", {{"X-Admin-Key", kAdminKey}}).head.status, 401);
    auto answer = postUpload(server->dist(), kAdminKey, multipartBody(buildForm("1.0", "macos", "zip")));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->head.status, 401);
}

TEST_F(DistServerApi, BadUploadsAreRefusedWithAReasonAndPublishNothing) {
    // Published first so that each refusal below can be checked for what it must leave alone.
    const std::string previous = sampleBytes(5000, 11);
    publish("1.0", "macos", previous);
    const std::string archive = sampleBytes(200000, 12);
    const std::string longest(128, 'v');
    auto form = [&](std::string version, std::string platform) { return multipartBody(buildForm(version, platform, archive)); };
    // Builds a complete form and then drops one field, so the missing field is the single thing
    // wrong with it.
    auto without = [&](const std::string& name) {
        auto parts = buildForm("2.0", "macos", archive);
        std::erase_if(parts, [&](const FormPart& p) { return p.name == name; });
        return multipartBody(parts);
    };
    auto fileTwice = [&] {
        auto parts = buildForm("2.0", "macos", archive);
        parts.push_back(parts.back());
        return multipartBody(parts);
    };
    // Moves the file from the end to the front, so that the fields are read after the archive has
    // already arrived. A bad version is then found when there is staged data to remove.
    auto fileFirst = [&](std::string version) {
        auto parts = buildForm(version, "macos", archive);
        std::rotate(parts.begin(), parts.end() - 1, parts.end());
        return multipartBody(parts);
    };
    const struct {
        const char* what;
        std::string key;
        std::string body;
        // An empty string here means that the usual form content type is sent; the archive sent as
        // a plain zip overrides it.
        std::string contentType;
        long status;
        const char* reason;
    } cases[] = {
        {"wrong key", "wrong", form("2.0", "macos"), "", 401, "invalid admin key"},
        {"no key", "", form("2.0", "macos"), "", 401, "invalid admin key"},
        {"unknown platform", kAdminKey, form("2.0", "ios"), "", 400, "platform must be one of windows, macos, linux, webgl"},
        {"empty version", kAdminKey, form("", "macos"), "", 400, "version is empty"},
        {"slash", kAdminKey, form("2.0/x", "macos"), "", 400, "must not contain \"/\""},
        {"backslash", kAdminKey, form("2.0\\x", "macos"), "", 400, "must not contain \"/\" or \"\\\""},
        {"too long", kAdminKey, form(longest + "v", "macos"), "", 400, "longer than 128"},
        {"control character", kAdminKey, form("2.0\t", "macos"), "", 400, "printable"},
        {"not ASCII", kAdminKey, form("2.0-\xc3\xa9", "macos"), "", 400, "printable"},
        {"space", kAdminKey, form("2.0 beta", "macos"), "", 400, "must not contain spaces"},
        {"query mark", kAdminKey, form("2.0?", "macos"), "", 400, "\"?\""},
        {"dot segment", kAdminKey, form("..", "macos"), "", 400, "must not be \".\" or \"..\""},
        {"version after the file", kAdminKey, fileFirst("2.0/x"), "", 400, "must not contain \"/\""},
        {"no version", kAdminKey, without("version"), "", 400, "missing form field \"version\""},
        {"no platform", kAdminKey, without("platform"), "", 400, "missing form field \"platform\""},
        {"no file", kAdminKey, without("file"), "", 400, "missing form field \"file\""},
        {"two files", kAdminKey, fileTwice(), "", 400, "duplicate form field \"file\""},
        {"not a form", kAdminKey, archive, "application/zip", 400, "expected a multipart/form-data body"},
        {"form cut short", kAdminKey, form("2.0", "macos").substr(0, 100000), "", 400, "the form is malformed or ended early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = c.contentType.empty() ? postUpload(server->dist(), c.key, c.body)
                                            : postUpload(server->dist(), c.key, c.body, c.contentType);
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(answer->head.status, c.status);
        EXPECT_THAT(answer->body, ::testing::HasSubstr(c.reason));

        // After each refusal the earlier build is still the latest, the staging directory is empty
        // and the archive directory holds just the one file, which is named by its digest.
        const json data = json::parse(latest("macos").body)["data"];
        EXPECT_EQ(data["version"], "1.0");
        EXPECT_EQ(data["sha256"], sha256Hex(previous));
        EXPECT_THAT(filesIn("tmp"), ::testing::IsEmpty());
        EXPECT_THAT(filesIn("archives"), ::testing::ElementsAre(sha256Hex(previous) + ".zip"));
    }
    // The longest allowed version and the field order of other clients are fine.
    publish(longest, "macos", archive);
    // 128 characters are accepted here, while the same version with one more "v", 129 in all, was
    // refused in the table above.
    EXPECT_EQ(download(longest, "macos").body, archive);
    auto answer = postUpload(server->dist(), kAdminKey, fileFirst("2.0"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->head.status, 200) << answer->body;
}

// The server cannot tell whether the studio signed a statement (it holds no
// key), but it keeps one only with the build it names, and hands it on.
TEST_F(DistServerApi, SignedUploadsKeepTheirStatementAndAMismatchIsRefused) {
    const auto studio = testing_support::Ed25519Key::generate();
    const std::string archive = sampleBytes(20000, 21);
    // Makes and signs a statement for any version, digest and size, so that the table below can
    // make it disagree with the upload in one point at a time.
    auto signedFor = [&](std::string version, std::string sha, std::int64_t size) {
        release::Statement s{"macos", std::move(version), std::move(sha), size, "", 42};
        return *release::signStatement(s, studio.privateKeyPem());
    };
    auto formWith = [&](const std::string& version, std::optional<std::string> statement,
                        std::optional<std::string> signature) {
        auto parts = buildForm(version, "macos", archive);
        // insert returns the position of the new part. The signature goes in before the file and
        // the statement before the signature, which gives the order statement, signature, file; an
        // empty optional leaves its part out.
        auto at = parts.end() - 1;  // before the file
        if (signature) at = parts.insert(at, FormPart{"signature", *signature, std::nullopt});
        if (statement) parts.insert(at, FormPart{"statement", *statement, std::nullopt});
        return multipartBody(parts);
    };
    const auto good = signedFor("2.0", sha256Hex(archive), 20000);
    // The first three rows carry the signature of the good statement under a different one. The
    // server cannot notice that, so the reason it gives has to be the field that disagrees with
    // the upload.
    const struct {
        const char* what;
        std::string body;
        const char* reason;
    } refused[] = {
        {"statement for another version", formWith("2.0", signedFor("2.1", sha256Hex(archive), 20000).statement, good.signature),
         "the statement names version 2.1, the upload has 2.0"},
        {"statement for other bytes", formWith("2.0", signedFor("2.0", sha256Hex("other"), 20000).statement, good.signature),
         "the statement names sha256 "},
        {"statement for another size", formWith("2.0", signedFor("2.0", sha256Hex(archive), 19999).statement, good.signature),
         "the statement names size 19999, the upload has 20000"},
        {"statement without signature", formWith("2.0", good.statement, std::nullopt),
         "a statement and its signature are sent together"},
        {"signature that cannot be one", formWith("2.0", good.statement, "AAAA"), "the signature is not the base64 text"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto answer = postUpload(server->dist(), kAdminKey, c.body);
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(answer->head.status, 400);
        EXPECT_THAT(answer->body, ::testing::HasSubstr(c.reason));
        // No build was published before these uploads, so 404 shows that the refused one was not
        // kept.
        EXPECT_EQ(latest("macos").head.status, 404);
        EXPECT_THAT(filesIn("tmp"), ::testing::IsEmpty());
    }

    auto accepted = postUpload(server->dist(), kAdminKey, formWith("2.0", good.statement, good.signature));
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->head.status, 200) << accepted->body;
    // Kept with the build across a restart of the server, exactly as sent.
    start(serverOptions(dir));
    const json data = json::parse(latest("macos").body)["data"];
    // The text must come back unchanged, because the signature was made over exactly these
    // characters; even a different spacing would no longer match it.
    EXPECT_EQ(data["statement"], good.statement);
    EXPECT_EQ(data["signature"], good.signature);

    // A later unsigned build of the same platform carries no statement at all.
    publish("2.1", "macos", sampleBytes(100, 22));
    const json unsignedData = json::parse(latest("macos").body)["data"];
    EXPECT_FALSE(unsignedData.contains("statement"));
    EXPECT_FALSE(unsignedData.contains("signature"));
}

TEST_F(DistServerApi, OversizeUploadsAreRefused) {
    auto options = serverOptions(dir);
    // 64 << 10 is 65536, the number the refusal names. The body below carries 1 MiB, sixteen times
    // as much.
    options.maxUploadBytes = 64 << 10;
    start(options);
    publish("1.0", "webgl", sampleBytes(1000, 1));
    const std::string body = multipartBody(buildForm("2.0", "webgl", sampleBytes(1 << 20, 2)));

    auto chunked = postUpload(server->dist(), kAdminKey, body);
    ASSERT_TRUE(chunked) << chunked.error().message();
    EXPECT_EQ(chunked->head.status, 413);
    EXPECT_EQ(chunked->body, "upload exceeds the limit of 65536 bytes");

    // A declared length over the limit is refused before the body is read.
    net::Request request;
    request.method = "POST";
    request.url = server->dist() + "/api/v1/builds/upload";
    request.headers = {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}, {"X-Admin-Key", kAdminKey}};
    // With the size set, the length is known to the server before the first byte of the body.
    request.bodySize = static_cast<std::int64_t>(body.size());
    request.body = bodyFrom(body);
    auto declared = net::fetch(request);
    ASSERT_TRUE(declared) << declared.error().message();
    EXPECT_EQ(declared->head.status, 413);

    EXPECT_EQ(json::parse(latest("webgl").body)["data"]["version"], "1.0");
    EXPECT_THAT(filesIn("tmp"), ::testing::IsEmpty());
}

// Sends raw bytes on one connection and returns everything received until the
// server closes it.
std::string rawExchange(const std::string& address, const std::string& bytes) {
    // The port is what follows the last colon: "host:8080" gives 8080.
    const int port = std::stoi(address.substr(address.rfind(':') + 1));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server that neither answers nor closes makes recv fail after 60 seconds, so the function
    // returns what it has and the test cannot hang.
    timeval patience{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect failed");
    std::size_t sent = 0;
    // send may take just part of what it is given, so the loop goes on from the first unsent byte.
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a broken connection into an error return; without it SIGPIPE would
        // end the test program.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            // As libcurl does: a failed send ends the exchange before any answer is read.
            const std::string reason = std::strerror(errno);
            ::close(fd);
            return "send failed: " + reason;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string received;
    char buffer[4096];
    while (true) {
        // Reading goes on until the server closes, not until one answer is complete, so a second
        // answer on the same connection would be part of the result.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return received;
}

// A refused request's unread body must never be read as a further request on
// the same connection (behind a proxy that would answer someone else's request).
TEST_F(DistServerApi, TheBodyOfARefusedRequestIsNeverTakenForARequest) {
    publish("1.0", "macos", sampleBytes(100, 1));
    // A complete request in itself, and one that would be answered, since a macos build is
    // published above.
    const std::string smuggled = "GET /dist/api/v1/builds/latest?platform=macos HTTP/1.1\r\nHost: x\r\n\r\n";
    // The version has a slash and comes before the file, so the refusal falls while the file is
    // still arriving. The file begins with the complete request, followed by 300000 bytes of
    // padding.
    const std::string form = multipartBody({{"version", "1/2", std::nullopt}, {"platform", "macos", std::nullopt},
                                            {"file", smuggled + std::string(300000, 'z'), "a.zip"}});
    auto request = [](const std::string& target, const std::string& headers, const std::string& body) {
        return "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    const std::string formType = std::string("Content-Type: multipart/form-data; boundary=") + kBoundary + "\r\n";
    const struct {
        const char* what;
        std::string bytes;
        const char* status;
    } cases[] = {
        {"bad key", request("/dist/api/v1/builds/upload", formType + "X-Admin-Key: wrong\r\n", smuggled), "401"},
        {"not a form", request("/dist/api/v1/builds/upload", std::string("X-Admin-Key: ") + kAdminKey + "\r\n", smuggled), "400"},
        {"bad field, found mid-body", request("/dist/api/v1/builds/upload", formType + "X-Admin-Key: " + kAdminKey + "\r\n", form), "400"},
        {"body on another route", request("/dist/api/v1/builds/manifest", "", smuggled), "413"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string received = rawExchange(server->address(), c.bytes);
        EXPECT_TRUE(received.starts_with(std::string("HTTP/1.1 ") + c.status)) << received.substr(0, 200);
        // The search starts at position 1 and so passes over the first status line. Another
        // "HTTP/1.1" would mean that the body was read as a request.
        EXPECT_EQ(received.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << received;
    }
}

// A client that sends its whole body before it reads (as libcurl may, when
// the answer comes early) must still find the answer, not a reset connection.
TEST_F(DistServerApi, AnAnswerGivenBeforeTheBodyEndsReachesAClientStillSending) {
    auto options = serverOptions(dir);
    // The limit of 40 MiB lies between the 32 MiB archive and the 48 MiB one. The uploads with the
    // bad key and the bad version are therefore refused for those reasons, and only the larger one
    // for its size.
    options.maxUploadBytes = 40 << 20;
    start(options);
    // More than the socket buffers of both ends hold, so the client is still sending.
    const std::string archive = sampleBytes(32 << 20, 13);
    const std::string oversize = sampleBytes(48 << 20, 14);
    auto post = [](const std::string& key, const std::string& body) {
        return "POST /dist/api/v1/builds/upload HTTP/1.1\r\nHost: x\r\nX-Admin-Key: " + key +
               "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const struct {
        const char* what;
        std::string bytes;
        const char* answer;
    } cases[] = {
        {"bad key", post("wrong", multipartBody(buildForm("1.0", "macos", archive))), "HTTP/1.1 401"},
        {"over the limit", post(kAdminKey, multipartBody(buildForm("1.0", "macos", oversize))), "HTTP/1.1 413"},
        {"bad version", post(kAdminKey, multipartBody(buildForm("1/0", "macos", archive))), "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // If the connection breaks while the body is being sent, this is "send failed: ..." and
        // does not start with the expected status line.
        const std::string received = rawExchange(server->address(), c.bytes);
        EXPECT_TRUE(received.starts_with(c.answer)) << "received: " << received.substr(0, 200);
    }
}

TEST_F(DistServerApi, BodiesAreRefusedEverywhereButTheUpload) {
    // Such a body would otherwise be held in memory whole.
    const std::string body(1 << 20, 'x');
    // A route that takes a POST without a body and two that are meant for reading are all sent 1
    // MiB.
    for (const char* path : {"/api/v1/builds/uploads", "/api/v1/builds/latest?platform=macos", "/api/v1/builds/manifest"}) {
        net::Request request;
        request.method = "POST";
        request.url = server->dist() + path;
        request.body = bodyFrom(body);
        auto refused = net::fetch(request);
        ASSERT_TRUE(refused) << path << ": " << refused.error().message();
        EXPECT_EQ(refused->head.status, 413) << path;
    }
}

// An upload whose connection is cut part-way, as when the publishing machine
// loses its network: the previous build stays published and nothing is left behind.
TEST_F(DistServerApi, CutUploadLeavesThePreviousBuildIntact) {
    // The cut connection is ended by the idle time-out, waited out below.
    auto options = serverOptions(dir);
    // A short limit keeps the wait for the clean-up short; the time allowed for it below is far
    // longer.
    options.idleTimeout = std::chrono::seconds(1);
    start(options);
    const std::string previous = sampleBytes(4000, 21);
    publish("1.0", "macos", previous);
    const std::string body = multipartBody(buildForm("2.0", "macos", sampleBytes(8 << 20, 22)));

    net::Request request;
    request.method = "POST";
    request.url = server->dist() + "/api/v1/builds/upload";
    request.headers = {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}, {"X-Admin-Key", kAdminKey}};
    std::size_t sent = 0;
    // Hands out the first half of the form in pieces and then fails. Each piece is bounded by the
    // buffer and by what is left of that half, so roughly 4 of the 8 MiB are sent before the cut.
    request.body = [&](std::span<char> buffer) -> core::Result<std::size_t> {
        if (sent >= body.size() / 2) return core::fail("network lost");
        const std::size_t n = std::min(buffer.size(), body.size() / 2 - sent);
        std::copy_n(body.data() + sent, n, buffer.data());
        sent += n;
        return n;
    };
    auto answer = net::fetch(request);
    ASSERT_FALSE(answer);
    // The error raised by the body callback comes back from fetch unchanged, which shows that the
    // upload ended for this reason and not for another.
    EXPECT_EQ(answer.error().message(), "network lost");

    // The server notices the cut on its own thread; wait for its clean-up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls until the staged file is gone or 60 seconds have passed; the expectation after the
    // loop decides which of the two it was.
    while (!filesIn("tmp").empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_THAT(filesIn("tmp"), ::testing::IsEmpty());
    EXPECT_EQ(json::parse(latest("macos").body)["data"]["version"], "1.0");
    EXPECT_EQ(download("1.0", "macos").body, previous);
    EXPECT_EQ(download("2.0", "macos").head.status, 404);
}

// Sealing and indexing a build reads all of it, which takes a while for a
// large one. The server goes on answering meanwhile, even with one thread:
// the publish is held where it begins, and another request must be answered
// before it is let go.
TEST_F(DistServerApi, OtherRequestsAreAnsweredWhileABuildIsPublished) {
    const std::string archive = gameArchive(dir, "#!/bin/sh\n");
    auto multipart = [&] {
        auto r = postUpload(server->dist(), kAdminKey, multipartBody(buildForm("3.0", "macos", archive)));
        return r ? r->head.status : -1L;
    };
    auto resumable = [&] {
        const std::vector<std::pair<std::string, std::string>> tus = {{"Tus-Resumable", "1.0.0"}, {"X-Admin-Key", kAdminKey}};
        net::Request create;
        create.method = "POST";
        create.url = server->dist() + "/api/v1/builds/uploads";
        create.headers = tus;
        create.headers.emplace_back("Upload-Length", std::to_string(archive.size()));
        create.headers.emplace_back("Upload-Metadata", "version " + crypto::encodeBase64("3.0") + ",platform " +
                                                           crypto::encodeBase64("macos"));
        const std::string nothing;
        create.body = bodyFrom(nothing);
        create.bodySize = 0;
        auto created = net::fetch(create);
        if (!created || created->head.status != 201 || !created->head.header("location")) return -1L;
        net::Request patch;
        patch.method = "PATCH";
        patch.url = server->address() + *created->head.header("location");
        patch.headers = tus;
        patch.headers.emplace_back("Upload-Offset", "0");
        patch.headers.emplace_back("Content-Type", "application/offset+octet-stream");
        patch.body = bodyFrom(archive);
        patch.bodySize = static_cast<std::int64_t>(archive.size());
        auto r = net::fetch(patch);
        return r ? r->head.status : -1L;
    };
    const struct {
        const char* route;
        std::function<long()> upload;
        long status;
    } cases[] = {{"form upload", multipart, 200}, {"resumable upload", resumable, 204}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        fs::remove_all(dir / "data");
        std::promise<void> entered, release;
        std::shared_future<void> released = release.get_future().share();
        distserver::ServerOptions options = serverOptions(dir);
        options.threads = 1;
        options.onPublish = [&entered, released] {
            entered.set_value();
            released.wait();
        };
        start(options);

        auto uploading = std::async(std::launch::async, c.upload);
        // Declared after the upload, so that it lets the publish go before the upload is waited for.
        struct LetGo {
            std::promise<void>& release;
            bool done = false;
            void operator()() {
                if (!std::exchange(done, true)) release.set_value();
            }
            ~LetGo() { (*this)(); }
        } letGo{release};
        ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        net::Request query;
        query.url = server->dist() + "/api/v1/builds/latest?platform=macos";
        // Long enough for any loaded machine; a server held up by the publish never answers in it.
        query.timeLimit = std::chrono::seconds(20);
        const auto answer = net::fetch(query);
        const bool publishReturned = uploading.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        letGo();

        EXPECT_TRUE(answer) << answer.error().message();
        if (answer) {
            EXPECT_EQ(answer->head.status, 404);  // not published yet
        }
        EXPECT_FALSE(publishReturned);
        EXPECT_EQ(uploading.get(), c.status);
        EXPECT_EQ(json::parse(latest("macos").body)["data"]["version"], "3.0");
        // Nothing staged is left behind.
        EXPECT_THAT(filesIn("tmp"), ::testing::IsEmpty());
        server.reset();
    }
}

TEST_F(DistServerApi, ConcurrentUploadsAllLandWhole) {
    struct Upload {
        std::string version, platform, archive;
    };
    std::vector<Upload> uploads;
    const char* platforms[] = {"windows", "macos", "linux", "webgl"};
    // Eight different pairs: number 5, for example, is version 1.5 for platforms[1], macos. The
    // sizes differ too, so no two archives are equal.
    for (int i = 0; i < 8; ++i) {
        uploads.push_back({"1." + std::to_string(i), platforms[i % 4], sampleBytes((1 << 20) + i * 1000, 100 + i)});
    }
    // Two of them publish the same version and platform with different archives.
    uploads.push_back({"1.0", "windows", sampleBytes(3 << 20, 200)});

    // Each thread builds its form first and then waits here for the other eight, so that the
    // uploads start together and overlap.
    std::barrier start(static_cast<std::ptrdiff_t>(uploads.size()));
    std::vector<long> statuses(uploads.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        // i is captured by value because the loop goes on changing it. Each thread writes its own
        // element of statuses, which is read only after the joins, so no lock is needed.
        threads.emplace_back([&, i] {
            const std::string body = multipartBody(buildForm(uploads[i].version, uploads[i].platform, uploads[i].archive));
            start.arrive_and_wait();
            auto answer = postUpload(server->dist(), kAdminKey, body);
            statuses[i] = answer ? answer->head.status : -1;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_THAT(statuses, ::testing::Each(200));

    const auto manifest = json::parse(get(server->dist() + "/api/v1/builds/manifest", {{"X-Admin-Key", kAdminKey}}).body);
    // Nine uploads name eight different pairs of version and platform, as 1.0 for windows occurs
    // twice.
    EXPECT_EQ(manifest.size(), 8u);
    for (const auto& build : manifest) {
        const std::string version = build["version"];
        const std::string platform = build["platform"];
        const std::string bytes = download(version, platform).body;
        EXPECT_EQ(sha256Hex(bytes), build["sha256"]) << version << "/" << platform;
        // Either of the two archives sent as 1.0 for windows may have won, but the bytes must be
        // those of one whole upload and not a mixture.
        const bool matchesAnUpload = std::any_of(uploads.begin(), uploads.end(), [&](const Upload& u) {
            return u.version == version && u.platform == platform && u.archive == bytes;
        });
        EXPECT_TRUE(matchesAnUpload) << version << "/" << platform;
    }
    // The archive that lost the race for 1.0 must have been removed.
    EXPECT_EQ(filesIn("archives").size(), 8u);
    EXPECT_THAT(filesIn("tmp"), ::testing::IsEmpty());
}

// Receives a download and holds it after the first piece until released.
class PausingSink : public net::ResponseSink {
public:
    core::Status onResponse(const net::Response&) override { return {}; }
    core::Status onBody(std::span<const char> bytes) override {
        // Appended without the lock: only the transfer's thread writes to body, and the tests read
        // it after joining that thread.
        body.append(bytes.data(), bytes.size());
        std::unique_lock lock(mutex_);
        // Only the first piece waits. While this callback is held nothing more is read from the
        // connection, so a large download cannot run to its end.
        if (!started_) {
            started_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        return {};
    }
    void waitUntilStarted() {
        std::unique_lock lock(mutex_);
        // The condition is checked before waiting, so a first piece that has already arrived is
        // not missed.
        changed_.wait(lock, [&] { return started_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::string body;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool released_ = false;
};

TEST_F(DistServerApi, ADownloadInProgressFinishesWithTheBuildItStarted) {
    // 32 MiB is more than the socket buffers take, so a large part is still unsent when the build
    // is replaced.
    const std::string original = sampleBytes(32 << 20, 31);
    publish("1.0", "macos", original);

    PausingSink sink;
    net::Request request;
    request.url = server->dist() + "/api/v1/builds/download/1.0/macos";
    std::optional<core::Result<net::Response>> outcome;
    // The outcome is written on this thread and read after the join.
    std::thread reader([&] { outcome = net::perform(request, sink); });
    sink.waitUntilStarted();

    // Republishing the same version removes the old archive from the directory.
    const std::string replacement = sampleBytes(1 << 20, 32);
    publish("1.0", "macos", replacement);
    // The file of the old build is already gone from the directory while its download is still
    // held.
    EXPECT_THAT(filesIn("archives"), ::testing::ElementsAre(sha256Hex(replacement) + ".zip"));

    sink.release();
    reader.join();
    ASSERT_TRUE(*outcome) << outcome->error().message();
    // The part received after the replacement must also come from the original; a switch to the
    // new file would show as a mismatch or a short body.
    EXPECT_TRUE(sink.body == original) << "received " << sink.body.size() << " bytes";
    EXPECT_EQ(download("1.0", "macos").body, replacement);
}

// A body goes out through a buffer while few are under way, and from the file
// beyond that: the same bytes either way, over spans longer than the buffer
// and from any offset.
TEST_F(DistServerApi, DownloadsCarryTheSameBytesBufferedOrStraightFromTheFile) {
    constexpr std::size_t buffer = distserver::FileBodies::kBufferBytes;
    // Two and a half buffers and 17 bytes, so that a whole download needs several fills and the
    // last one is partial.
    const std::string archive = sampleBytes(buffer * 5 / 2 + 17, 41);
    publish("5.0", "linux", archive);
    const std::size_t size = archive.size();
    // The whole file, a start at an odd offset, a span from 5 bytes before the end of the first
    // buffer to 5 bytes after the end of the second, and the last byte alone.
    const struct {
        std::size_t from;
        std::size_t length;
    } spans[] = {{0, size}, {300001, size - 300001}, {buffer - 5, buffer + 10}, {size - 1, 1}};
    // The downloads run one after another, so 32 leaves a buffer for each of them, while 0 sends
    // them all straight from the file.
    for (const std::size_t buffered : {std::size_t{32}, std::size_t{0}}) {
        auto options = serverOptions(dir);
        options.bufferedDownloads = buffered;
        // The build was published to the server before this one; the new server finds it in the
        // same data directory.
        start(options);
        for (const auto& span : spans) {
            SCOPED_TRACE(std::to_string(buffered) + " buffered, bytes " + std::to_string(span.from) + "+" +
                         std::to_string(span.length));
            std::vector<std::pair<std::string, std::string>> headers;
            // The whole span is asked for without a Range header and answered with 200. For the
            // others the end is the last byte included, hence the - 1.
            if (span.length != size)
                headers.emplace_back("Range", "bytes=" + std::to_string(span.from) + "-" +
                                                  std::to_string(span.from + span.length - 1));
            const auto answer = download("5.0", "linux", headers);
            EXPECT_EQ(answer.head.status, span.length == size ? 200 : 206);
            EXPECT_TRUE(answer.body == archive.substr(span.from, span.length)) << "body of " << answer.body.size() << " bytes";
        }
    }
}

TEST_F(DistServerApi, ADownloadPastTheBufferedOnesIsServedWhole) {
    auto options = serverOptions(dir);
    options.bufferedDownloads = 1;
    start(options);
    // Large enough to stay unfinished while its reader is held, as in the test of a replaced build
    // above.
    const std::string held = sampleBytes(32 << 20, 51);
    const std::string other = sampleBytes(3 << 20, 52);
    publish("1.0", "macos", held);
    publish("1.0", "linux", other);

    PausingSink sink;  // keeps the one buffer taken
    net::Request request;
    request.url = server->dist() + "/api/v1/builds/download/1.0/macos";
    std::optional<core::Result<net::Response>> outcome;
    std::thread reader([&] { outcome = net::perform(request, sink); });
    sink.waitUntilStarted();
    // Must complete while the first download still waits, and with the right bytes; a server that
    // made it queue for the buffer would block here.
    EXPECT_TRUE(download("1.0", "linux").body == other);

    sink.release();
    reader.join();
    ASSERT_TRUE(*outcome) << outcome->error().message();
    // The held download also has to finish whole after the other one ran beside it.
    EXPECT_TRUE(sink.body == held) << "received " << sink.body.size() << " bytes";
}

}  // namespace
