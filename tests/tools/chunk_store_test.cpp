// The server's chunk store: every zip build cut into chunks stored once in
// packs, the files by name, the admin routes that publish from chunks, and
// the static tree, all over real loopback connections with real zips.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "chunks/chunk_codec.hpp"
#include "chunks/chunker.hpp"
#include "chunks/manifest.hpp"
#include "chunks/manifest_patch.hpp"
#include "chunks/pack.hpp"
#include "chunk_query.hpp"
#include "crypto/base64.hpp"
#include "release/signing.hpp"
#include "server_fixture.hpp"
#include "support/launcher_update_server.hpp"
#include "support/zip_builder.hpp"

namespace {

using namespace tools_test;
using nlohmann::json;
using testing_support::ZipBuilder;
namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// What a build's files hold, by path: contents, or the target of a link, or
// "<dir>" for a directory.
using Contents = std::map<std::string, std::string>;

std::string bytesOf(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::uint64_t bigEndian(const std::string& bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// A body of `size` zero bytes made as it is sent.
net::BodySource zeros(std::uint64_t size) {
    auto left = std::make_shared<std::uint64_t>(size);
    return [left](std::span<char> buffer) -> core::Result<std::size_t> {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), *left));
        std::fill_n(buffer.data(), n, '\0');
        *left -= n;
        return n;
    };
}

class ChunkStore : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void start(distserver::ServerOptions options) {
        server.reset();
        server = std::make_unique<RunningServer>(std::move(options));
    }
    void start() { start(serverOptions(dir)); }

    // A zip of `contents` ("<dir>" entries as directories, "link:" entries as
    // symbolic links), with a few entries stored rather than deflated.
    std::string zipOf(const Contents& contents, const std::string& name) {
        ZipBuilder zip;
        for (const auto& [path, bytes] : contents) {
            if (bytes == "<dir>") zip.directory(path);
            else if (path.starts_with("link")) zip.symlink(path, bytes);
            else if (path.ends_with(".txt")) zip.file(path, bytes, testing_support::ZipMethod::Store);
            else zip.unixFile(path, bytes, 0100755);
        }
        zip.write(dir / name);
        return readFile(dir / name);
    }

    json publishForm(const std::string& version, const std::string& platform, const std::string& archive) {
        auto response = postUpload(server->dist(), kAdminKey, multipartBody(buildForm(version, platform, archive)));
        EXPECT_TRUE(response) << response.error().message();
        if (!response) return {};
        EXPECT_EQ(response->head.status, 200) << response->body;
        return json::parse(response->body)["data"];
    }

    net::BufferedResponse send(const std::string& method, const std::string& path, Headers headers,
                               const std::string* body = nullptr) {
        net::Request request;
        request.method = method;
        request.url = server->address() + path;
        request.headers = std::move(headers);
        static const std::string nothing;
        if (body || method == "POST") {
            request.body = bodyFrom(body ? *body : nothing);
            request.bodySize = static_cast<std::int64_t>(body ? body->size() : 0);
        }
        request.followRedirects = false;
        auto answer = net::fetch(request, {}, 256u << 20);
        EXPECT_TRUE(answer) << method << " " << path << ": " << answer.error().message();
        return answer ? *answer : net::BufferedResponse{};
    }

    // A resumable upload sent in one piece: the answer to its PATCH, or to its
    // creation when that is refused.
    net::BufferedResponse tusUpload(const std::vector<std::pair<std::string, std::string>>& metadata,
                                    const std::string& bytes) {
        std::string encoded;
        for (const auto& [key, value] : metadata)
            encoded += (encoded.empty() ? "" : ",") + key + " " + crypto::encodeBase64(value);
        auto created = send("POST", "/dist/api/v1/builds/uploads",
                            {{"Tus-Resumable", "1.0.0"}, {"X-Admin-Key", kAdminKey},
                             {"Upload-Length", std::to_string(bytes.size())}, {"Upload-Metadata", encoded}});
        if (created.head.status != 201) return created;
        return send("PATCH", *created.head.header("location"),
                    {{"Tus-Resumable", "1.0.0"}, {"X-Admin-Key", kAdminKey}, {"Upload-Offset", "0"},
                     {"Content-Type", "application/offset+octet-stream"}},
                    &bytes);
    }

    json latest(const std::string& platform) {
        const auto answer = get(server->dist() + "/api/v1/builds/latest?platform=" + platform);
        EXPECT_EQ(answer.head.status, 200) << answer.body;
        return json::parse(answer.body)["data"];
    }
    std::string file(const std::string& name) {
        const auto answer = get(server->dist() + "/files/" + name);
        EXPECT_EQ(answer.head.status, 200) << name << ": " << answer.body;
        return answer.body;
    }
    chunks::BuildManifest manifestNamed(const std::string& sha256) {
        const std::string bytes = file(sha256 + ".manifest");
        EXPECT_EQ(sha256Hex(bytes), sha256);
        auto manifest = chunks::parseManifest(bytes);
        EXPECT_TRUE(manifest) << manifest.error().message();
        return manifest ? *manifest : chunks::BuildManifest{};
    }

    // Every file of `manifest` put together from the chunks in its packs, as
    // served, each chunk decoded and checked against its name.
    Contents contentsOf(const chunks::BuildManifest& manifest) {
        std::vector<std::string> packs;
        for (const auto& p : manifest.packs) {
            packs.push_back(file(chunks::packFileName(p.name)));
            EXPECT_EQ(packs.back().size(), p.length);
        }
        chunks::ChunkDecoder decoder;
        Contents out;
        for (const auto& f : manifest.files) {
            if (f.kind == chunks::FileKind::Directory) {
                out[f.path] = "<dir>";
                continue;
            }
            std::string bytes;
            for (std::uint32_t i : f.chunks) {
                const auto& c = manifest.chunks[i];
                const std::string& pack = packs[c.pack];
                const auto* stored = reinterpret_cast<const std::uint8_t*>(pack.data() + c.offset);
                auto decoded = decoder.decode(c.codec, {stored, c.storedSize}, c.size, c.sha256);
                EXPECT_TRUE(decoded) << f.path << ": " << decoded.error().message();
                if (decoded) bytes += bytesOf(*decoded);
            }
            EXPECT_EQ(crypto::toHex(crypto::sha256(bytes)), crypto::toHex(f.sha256)) << f.path;
            out[f.path] = bytes;
        }
        return out;
    }

    fs::path dataPath(const std::string& sub) const { return dir / "data" / sub; }

    TempDir dir;
    std::unique_ptr<RunningServer> server;
};

// A build as a studio ships it: one large file most of whose bytes stay from
// one version to the next, small files, a directory, a link, an empty file.
Contents gameBuild(const std::string& big) {
    return {{"Game/", "<dir>"},
            {"Game/data.pak", big},
            {"Game/readme.txt", "The same in every build.\n"},
            {"Game/empty.txt", ""},
            {"Game/run", "#!/bin/sh\nexec ./game\n"},
            {"link", "Game/run"}};
}

// The paths the manifest uses for the zip's entries.
Contents asBuilt(Contents contents) {
    Contents out;
    for (auto& [path, bytes] : contents) out[path.ends_with('/') ? path.substr(0, path.size() - 1) : path] = bytes;
    return out;
}

TEST_F(ChunkStore, EachBuildIsChunkedAndASecondOneStoresOnlyItsNewChunks) {
    const std::string big1 = sampleBytes(1536 * 1024, 1);
    std::string big2 = big1;
    big2.replace(700 * 1024, 4096, sampleBytes(4096, 2));   // edited in place
    big2.insert(100 * 1024, sampleBytes(1024, 3));           // and grown near the start
    const Contents v1 = gameBuild(big1), v2 = gameBuild(big2);

    // The form upload.
    const json first = publishForm("1.0", "macos", zipOf(v1, "v1.zip"));
    ASSERT_TRUE(first.contains("manifest_sha256")) << first.dump();
    EXPECT_EQ(latest("macos")["manifest_sha256"], first["manifest_sha256"]);
    const auto m1 = manifestNamed(first["manifest_sha256"]);
    EXPECT_EQ(m1.version, "1.0");
    EXPECT_EQ(m1.platform, "macos");
    ASSERT_EQ(m1.packs.size(), 1u);
    EXPECT_EQ(contentsOf(m1), asBuilt(v1));
    for (const auto& f : m1.files) {
        if (f.path == "Game/run") EXPECT_EQ(f.mode, 0755u);
    }

    // The resumable upload.
    const std::string archive2 = zipOf(v2, "v2.zip");
    const auto uploaded = tusUpload({{"version", "2.0"}, {"platform", "macos"}, {"sha256", sha256Hex(archive2)}}, archive2);
    ASSERT_EQ(uploaded.head.status, 204) << uploaded.body;
    const json second = latest("macos");
    ASSERT_EQ(second["version"], "2.0");
    ASSERT_TRUE(second.contains("manifest_sha256"));
    const auto m2 = manifestNamed(second["manifest_sha256"]);
    EXPECT_EQ(contentsOf(m2), asBuilt(v2));

    // The second pack holds exactly the chunks the first build lacked, and
    // they are few: the edits and their neighbours.
    std::set<chunks::Digest> old;
    for (const auto& c : m1.chunks) old.insert(c.sha256);
    ASSERT_EQ(m2.packs.size(), 2u);
    ASSERT_EQ(m2.packs[0].name == m1.packs[0].name ? 1 : 0, 1) << "the new build does not reuse the first pack";
    const std::uint32_t newPack = 1;
    std::uint64_t stored = 0;
    std::size_t fresh = 0;
    for (const auto& c : m2.chunks) {
        EXPECT_EQ(c.pack == newPack, !old.contains(c.sha256)) << crypto::toHex(c.sha256);
        if (c.pack == newPack) {
            stored += c.storedSize;
            ++fresh;
        }
    }
    EXPECT_EQ(m2.packs[newPack].length, stored);
    EXPECT_GE(fresh, 2u);
    EXPECT_LE(fresh, 12u) << "of " << m2.chunks.size();
}

TEST_F(ChunkStore, EachPublishStoresAPatchFromTheManifestItReplaces) {
    std::string big = sampleBytes(1536 * 1024, 21);
    auto next = [&](unsigned seed) {
        big.replace(300 * 1024, 4096, sampleBytes(4096, seed));
        return zipOf(gameBuild(big), "v" + std::to_string(seed) + ".zip");
    };
    const json first = publishForm("1.0", "linux", next(22));
    EXPECT_FALSE(first.contains("manifest_patch_from")) << "nothing came before it";
    const json second = publishForm("2.0", "linux", next(23));
    const std::string m1 = first["manifest_sha256"], m2 = second["manifest_sha256"];
    ASSERT_EQ(second["manifest_patch_from"], m1);
    EXPECT_EQ(latest("linux")["manifest_patch_from"], m1);
    // The first build of another platform has none, whatever the others have.
    EXPECT_FALSE(publishForm("1.0", "windows", next(24)).contains("manifest_patch_from"));

    // Served like a manifest, and it makes the new manifest from the old one byte for byte.
    const std::string name = chunks::manifestPatchName(m2, m1);
    const auto served = send("GET", "/dist/files/" + name, {});
    ASSERT_EQ(served.head.status, 200);
    EXPECT_EQ(*served.head.header("etag"), "\"" + m2 + "-from-" + m1 + "\"");
    EXPECT_EQ(*served.head.header("cache-control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(*served.head.header("content-type"), "application/octet-stream");
    const std::string oldBytes = file(m1 + ".manifest"), newBytes = file(m2 + ".manifest");
    EXPECT_LT(served.body.size(), newBytes.size() / 4);
    auto made = chunks::applyManifestPatch(oldBytes, served.body);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(*made == newBytes);
    EXPECT_EQ(readFile(dataPath("static/dist/files") / name), served.body);
    EXPECT_EQ(json::parse(readFile(dataPath("static/dist/api/v1/builds/latest/linux.json")))["data"]["manifest_patch_from"], m1);
    for (const std::string& other : {chunks::manifestPatchName(m1, m2), chunks::manifestPatchName(m2, std::string(64, 'a')),
                                     name + ".tmp", m2 + "-from-" + m1 + ".manifest"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(send("GET", "/dist/files/" + other, {}).head.status, 404);
    }

    // Published again under its version: the patch leads from the build it
    // replaced, and the patch to the replaced manifest goes with it.
    const json again = publishForm("2.0", "linux", next(25));
    const std::string m3 = again["manifest_sha256"];
    EXPECT_EQ(again["manifest_patch_from"], m2);
    EXPECT_TRUE(fs::exists(dataPath("manifests") / chunks::manifestPatchName(m3, m2)));
    EXPECT_FALSE(fs::exists(dataPath("manifests") / name));
    EXPECT_FALSE(fs::exists(dataPath("static/dist/files") / name));
    EXPECT_EQ(send("GET", "/dist/files/" + name, {}).head.status, 404);

    // Handed to an origin like every stored file.
    auto options = serverOptions(dir);
    options.downloadBase = "http://origin.invalid/dist/files";
    start(options);
    const auto redirected = send("GET", "/dist/files/" + chunks::manifestPatchName(m3, m2), {});
    EXPECT_EQ(redirected.head.status, 302);
    EXPECT_EQ(*redirected.head.header("location"), "http://origin.invalid/dist/files/" + chunks::manifestPatchName(m3, m2));

    // A record or a patch lost (a data directory from before patches): the
    // newest build gains a patch again after start, from the build before
    // it, since the one it replaced is gone.
    for (const bool recordToo : {false, true}) {
        SCOPED_TRACE(recordToo ? "the record without it" : "the patch file lost");
        server.reset();
        for (const auto& entry : fs::directory_iterator(dataPath("manifests")))
            if (entry.path().string().ends_with(".manifest-patch")) fs::remove(entry.path());
        if (recordToo) {
            json doc = json::parse(readFile(dir / "data/manifest.json"));
            for (auto& b : doc["builds"]) b.erase("manifest_patch_from");
            writeFile(dir / "data/manifest.json", doc.dump());
        }
        start();
        server->store().waitForEarlierBuilds();
        EXPECT_EQ(latest("linux")["manifest_patch_from"], m1);
        EXPECT_TRUE(*chunks::applyManifestPatch(oldBytes, file(chunks::manifestPatchName(m3, m1))) ==
                    file(m3 + ".manifest"));
    }
}

TEST_F(ChunkStore, BuildsPublishedBeforeAreChunkedAfterStart) {
    const Contents v1 = gameBuild(sampleBytes(300 * 1024, 4));
    const json published = publishForm("1.0", "linux", zipOf(v1, "v1.zip"));
    const std::string manifestName = std::string(published["manifest_sha256"]) + ".manifest";

    struct Case {
        std::string what;
        std::function<void()> damage;
    };
    const std::vector<Case> cases = {
        {"a record of a server without chunks",
         [&] {
             json doc = json::parse(readFile(dir / "data/manifest.json"));
             for (auto& b : doc["builds"]) b.erase("manifest_sha256");
             writeFile(dir / "data/manifest.json", doc.dump());
             fs::remove_all(dataPath("manifests"));
             fs::remove_all(dataPath("packs"));
             fs::remove_all(dataPath("static"));
         }},
        {"a lost manifest", [&] { fs::remove(dataPath("manifests") / manifestName); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.reset();
        c.damage();
        start();
        server->store().waitForEarlierBuilds();
        const json data = latest("linux");
        ASSERT_TRUE(data.contains("manifest_sha256")) << data.dump();
        EXPECT_EQ(data["manifest_sha256"], published["manifest_sha256"]);
        EXPECT_EQ(contentsOf(manifestNamed(data["manifest_sha256"])), asBuilt(v1));
        EXPECT_TRUE(fs::exists(dataPath("static/dist/files") / manifestName));
        EXPECT_EQ(readFile(dataPath("static/dist/api/v1/builds/latest/linux.json")),
                  get(server->dist() + "/api/v1/builds/latest?platform=linux").body);
    }
}

TEST_F(ChunkStore, FilesAreServedByTheirNamesOnlyWithRangesAndRedirects) {
    const json b = publishForm("1.0", "macos", zipOf(gameBuild(sampleBytes(200 * 1024, 5)), "v1.zip"));
    const auto m = manifestNamed(b["manifest_sha256"]);
    const std::string pack = chunks::packFileName(m.packs[0].name);
    const std::string packHex = crypto::toHex(m.packs[0].name);

    // Every kind the server stores, with its digest as its tag, for ever.
    for (const std::string name : {std::string(b["sha256"]) + ".zip", std::string(b["index_sha256"]) + ".index.json",
                                   std::string(b["manifest_sha256"]) + ".manifest", pack}) {
        SCOPED_TRACE(name);
        const auto answer = send("GET", "/dist/files/" + name, {});
        EXPECT_EQ(answer.head.status, 200);
        EXPECT_EQ(*answer.head.header("etag"), "\"" + name.substr(0, 64) + "\"");
        EXPECT_EQ(*answer.head.header("cache-control"), "public, max-age=31536000, immutable");
    }
    const std::string unknown(64, 'a');
    for (const std::string& name : std::vector<std::string>{"manifest.json", "../manifest.json", "..%2fmanifest.json", "%2e%2e/manifest.json",
                                   "archives/" + std::string(b["sha256"]) + ".zip", unknown + ".pack",
                                   unknown + ".manifest", packHex + ".tar", packHex.substr(1) + ".pack",
                                   packHex + "0.pack", "A" + packHex.substr(1) + ".pack", packHex + ".pack/",
                                   packHex + ".pack.tmp", std::string(b["sha256"]) + ".index.json", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(send("GET", "/dist/files/" + name, {}).head.status, 404);
    }

    const std::string whole = file(pack);
    ASSERT_GT(whole.size(), 200u);
    const auto part = send("GET", "/dist/files/" + pack, {{"Range", "bytes=100-199"}});
    EXPECT_EQ(part.head.status, 206);
    EXPECT_EQ(part.body, whole.substr(100, 100));
    EXPECT_EQ(*part.head.header("content-range"), "bytes 100-199/" + std::to_string(whole.size()));
    const auto tail = send("GET", "/dist/files/" + pack, {{"Range", "bytes=-50"}});
    EXPECT_EQ(tail.body, whole.substr(whole.size() - 50));
    EXPECT_EQ(send("GET", "/dist/files/" + pack, {{"Range", "bytes=" + std::to_string(whole.size()) + "-"}}).head.status,
              416);
    const auto otherTag = send("GET", "/dist/files/" + pack, {{"Range", "bytes=0-9"}, {"If-Range", "\"other\""}});
    EXPECT_EQ(otherTag.head.status, 200);
    EXPECT_EQ(otherTag.body, whole);

    auto options = serverOptions(dir);
    options.downloadBase = "http://origin.invalid/dist/files";
    start(options);
    const auto redirected = send("GET", "/dist/files/" + pack, {});
    EXPECT_EQ(redirected.head.status, 302);
    EXPECT_EQ(*redirected.head.header("location"), "http://origin.invalid/dist/files/" + pack);
    EXPECT_EQ(send("GET", "/dist/files/" + unknown + ".pack", {}).head.status, 404);
}

TEST_F(ChunkStore, StaticTreeHoldsWhatLaunchersReadAndOnlyThat) {
    const std::string a1 = zipOf(gameBuild(sampleBytes(100 * 1024, 6)), "a1.zip");
    const std::string a2 = zipOf(gameBuild(sampleBytes(100 * 1024, 7)), "a2.zip");
    const json first = publishForm("1.0", "windows", a1);
    const fs::path api = dataPath("static/dist/api/v1/builds");
    const fs::path files = dataPath("static/dist/files");
    EXPECT_EQ(readFile(api / "download/1.0/windows"), a1);
    EXPECT_EQ(readFile(api / "index/windows/1.0"), readFile(dataPath("archives") / (std::string(first["index_sha256"]) + ".index.json")));
    EXPECT_EQ(readFile(api / "latest/windows.json"), get(server->dist() + "/api/v1/builds/latest?platform=windows").body);
    EXPECT_FALSE(fs::exists(api / "latest/macos.json"));

    // The same version again: its routes lead to the new bytes, the old files go.
    const json second = publishForm("1.0", "windows", a2);
    EXPECT_EQ(readFile(api / "download/1.0/windows"), a2);
    EXPECT_EQ(json::parse(readFile(api / "latest/windows.json"))["data"]["sha256"], second["sha256"]);
    std::set<std::string> expected = {std::string(second["sha256"]) + ".zip",
                                      std::string(second["index_sha256"]) + ".index.json",
                                      std::string(second["manifest_sha256"]) + ".manifest"};
    // The patch from the build it replaced, which shares its small files.
    ASSERT_EQ(second["manifest_patch_from"], first["manifest_sha256"]);
    expected.insert(chunks::manifestPatchName(std::string(second["manifest_sha256"]), std::string(first["manifest_sha256"])));
    for (const auto& p : manifestNamed(second["manifest_sha256"]).packs) expected.insert(chunks::packFileName(p.name));
    std::set<std::string> present;
    for (const auto& entry : fs::directory_iterator(files)) present.insert(entry.path().filename().string());
    EXPECT_EQ(present, expected);
    // Links, not copies: the tree costs no room.
    struct stat tree {}, stored {};
    ASSERT_EQ(::stat((files / (std::string(second["sha256"]) + ".zip")).c_str(), &tree), 0);
    ASSERT_EQ(::stat((dataPath("archives") / (std::string(second["sha256"]) + ".zip")).c_str(), &stored), 0);
    EXPECT_EQ(tree.st_ino, stored.st_ino);
}

TEST_F(ChunkStore, ChunkQueryAnswersWhereEachHeldChunkLies) {
    const json b = publishForm("1.0", "macos", zipOf(gameBuild(sampleBytes(200 * 1024, 8)), "v1.zip"));
    const auto m = manifestNamed(b["manifest_sha256"]);
    ASSERT_GE(m.chunks.size(), 2u);
    chunks::Digest missing{};
    missing[0] = 7;
    std::string body;
    for (const chunks::Digest& d : {m.chunks[1].sha256, missing, m.chunks[0].sha256}) body.append(d.begin(), d.end());

    const auto answer = send("POST", "/dist/api/v1/chunks/query",
                             {{"X-Admin-Key", kAdminKey}, {"Content-Type", "application/octet-stream"}}, &body);
    ASSERT_EQ(answer.head.status, 200) << answer.body;
    ASSERT_EQ(answer.body.size(), 2 * distserver::kQueryRecordSize + 1);
    std::size_t at = 0;
    for (const auto* expected : {&m.chunks[1], static_cast<const chunks::ChunkEntry*>(nullptr), &m.chunks[0]}) {
        if (!expected) {
            EXPECT_EQ(answer.body[at++], 0);
            continue;
        }
        EXPECT_EQ(answer.body[at], 1);
        const auto& pack = m.packs[expected->pack];
        EXPECT_EQ(answer.body.substr(at + 1, 32), std::string(pack.name.begin(), pack.name.end()));
        EXPECT_EQ(bigEndian(answer.body, at + 33, 8), pack.length);
        EXPECT_EQ(bigEndian(answer.body, at + 41, 8), expected->offset);
        EXPECT_EQ(bigEndian(answer.body, at + 49, 4), expected->storedSize);
        EXPECT_EQ(bigEndian(answer.body, at + 53, 4), expected->size);
        EXPECT_EQ(static_cast<std::uint8_t>(answer.body[at + 57]), static_cast<std::uint8_t>(expected->codec));
        at += distserver::kQueryRecordSize;
    }

    const std::string empty;
    EXPECT_EQ(send("POST", "/dist/api/v1/chunks/query", {{"X-Admin-Key", kAdminKey}}, &empty).body, "");
    const std::string ragged = body.substr(0, 33);
    struct Refused {
        std::string what;
        std::string key;
        std::optional<std::string> body;  // else one digest more than allowed
        int status;
    };
    for (const Refused& r : std::vector<Refused>{{"a wrong key", "wrong", body, 401},
                                                {"no key", "", body, 401},
                                                {"a digest cut short", kAdminKey, ragged, 400},
                                                {"too many digests", kAdminKey, std::nullopt, 413}}) {
        SCOPED_TRACE(r.what);
        net::Request request;
        request.method = "POST";
        request.url = server->dist() + "/api/v1/chunks/query";
        if (!r.key.empty()) request.headers = {{"X-Admin-Key", r.key}};
        const std::uint64_t size = r.body ? r.body->size() : distserver::kMaxQueryBytes + 32;
        request.body = r.body ? bodyFrom(*r.body) : zeros(size);
        request.bodySize = static_cast<std::int64_t>(size);
        const auto refused = net::fetch(request);
        ASSERT_TRUE(refused) << refused.error().message();
        EXPECT_EQ(refused->head.status, r.status) << refused->body;
    }
}

// A publisher's side: the chunks of a new file in a pack of its own, and a
// chunk the server already holds where the query says it lies.
struct SentBuild {
    std::string pack;           // the pack's bytes
    chunks::Digest packName{};
    std::string manifest;       // serialised
    chunks::BuildManifest parsed;
};

class PublishFromChunks : public ChunkStore {
protected:
    void SetUp() override {
        ChunkStore::SetUp();
        first = publishForm("1.0", "macos", zipOf(gameBuild(sampleBytes(200 * 1024, 9)), "v1.zip"));
        published = manifestNamed(first["manifest_sha256"]);
        extra = sampleBytes(150 * 1024, 10);
    }

    // The manifest of version `version`: extra.bin from a new pack, and the
    // first build's readme from the server's pack. `alter` may change the
    // builder's input first.
    SentBuild make(const std::string& version,
                   const std::function<void(std::vector<chunks::ChunkRef>&, std::vector<std::uint64_t>&)>& alter = {}) {
        SentBuild sent;
        auto refs = chunks::chunkBytes({reinterpret_cast<const std::uint8_t*>(extra.data()), extra.size()});
        chunks::ChunkEncoder encoder;
        std::vector<chunks::StoredChunk> stored;
        std::vector<std::uint64_t> offsets;
        for (const auto& r : refs) {
            stored.push_back(encoder.encode({reinterpret_cast<const std::uint8_t*>(extra.data()) + r.offset, r.length}));
            offsets.push_back(sent.pack.size());
            sent.pack += bytesOf(stored.back().bytes);
        }
        sent.packName = crypto::sha256(sent.pack);
        if (alter) alter(refs, offsets);
        chunks::ManifestBuilder builder(version, "macos");
        std::vector<chunks::Digest> names;
        for (std::size_t i = 0; i < refs.size(); ++i) {
            builder.locate(refs[i].sha256, refs[i].length,
                           {.pack = sent.packName, .packLength = sent.pack.size(), .offset = offsets[i],
                            .storedSize = static_cast<std::uint32_t>(stored[i].bytes.size()), .codec = stored[i].codec});
            names.push_back(refs[i].sha256);
        }
        builder.addFile("extra.bin", chunks::FileKind::File, 0644, extra.size(), crypto::sha256(extra), names);
        for (const auto& f : published.files) {
            if (f.path != "Game/readme.txt") continue;
            std::vector<chunks::Digest> readme;
            for (std::uint32_t i : f.chunks) {
                const auto& c = published.chunks[i];
                builder.locate(c.sha256, c.size,
                               {.pack = published.packs[c.pack].name, .packLength = published.packs[c.pack].length,
                                .offset = c.offset, .storedSize = c.storedSize, .codec = c.codec});
                readme.push_back(c.sha256);
            }
            builder.addFile(f.path, f.kind, f.mode, f.size, f.sha256, readme);
        }
        auto manifest = builder.build();
        EXPECT_TRUE(manifest) << manifest.error().message();
        sent.parsed = *manifest;
        sent.manifest = *chunks::serializeManifest(*manifest);
        return sent;
    }

    net::BufferedResponse uploadPack(const SentBuild& sent) {
        return tusUpload({{"kind", "pack"}, {"sha256", crypto::toHex(sent.packName)}}, sent.pack);
    }
    net::BufferedResponse publishManifest(const std::string& bytes, Headers headers = {}) {
        headers.emplace_back("X-Admin-Key", kAdminKey);
        return send("POST", "/dist/api/v1/builds/publish-manifest", std::move(headers), &bytes);
    }

    json first;
    chunks::BuildManifest published;
    std::string extra;
};

TEST_F(PublishFromChunks, APackUploadIsStoredUnderItsDigestOnly) {
    const SentBuild sent = make("2.0");
    const std::string name = chunks::packFileName(sent.packName);
    EXPECT_EQ(tusUpload({{"kind", "pack"}, {"sha256", sha256Hex("other")}}, sent.pack).head.status, 460);
    EXPECT_EQ(tusUpload({{"kind", "pack"}}, sent.pack).head.status, 400);
    EXPECT_EQ(tusUpload({{"kind", "bundle"}, {"sha256", crypto::toHex(sent.packName)}}, sent.pack).head.status, 400);
    EXPECT_FALSE(fs::exists(dataPath("packs") / name));
    ASSERT_EQ(uploadPack(sent).head.status, 204);
    EXPECT_EQ(readFile(dataPath("packs") / name), sent.pack);
    // Stored, not published: nothing serves it and the latest build is the same.
    EXPECT_EQ(send("GET", "/dist/files/" + name, {}).head.status, 404);
    EXPECT_EQ(latest("macos")["version"], "1.0");
}

TEST_F(PublishFromChunks, AManifestIsPublishedSignedOrNotOnceItsPacksAreIn) {
    const auto studio = testing_support::Ed25519Key::generate();
    auto statementFor = [&](const std::string& bytes, const std::string& version, const std::string& index) {
        release::Statement s{"macos", version, sha256Hex(bytes), static_cast<std::int64_t>(bytes.size()), index, 42};
        return *release::signStatement(s, studio.privateKeyPem());
    };
    const SentBuild unsignedBuild = make("2.0");
    ASSERT_EQ(uploadPack(unsignedBuild).head.status, 204);
    const SentBuild signedBuild = make("2.1");

    struct Case {
        std::string what;
        std::optional<release::SignedStatement> statement;
        const SentBuild* build;
    };
    for (const Case& c : std::vector<Case>{
             {"unsigned", std::nullopt, &unsignedBuild},
             {"signed", statementFor(signedBuild.manifest, "2.1", sha256Hex(signedBuild.manifest)), &signedBuild}}) {
        SCOPED_TRACE(c.what);
        Headers headers;
        if (c.statement) headers = {{"X-Release-Statement", c.statement->statement}, {"X-Release-Signature", c.statement->signature}};
        const auto answer = publishManifest(c.build->manifest, headers);
        ASSERT_EQ(answer.head.status, 200) << answer.body;
        const std::string digest = sha256Hex(c.build->manifest);
        const json data = latest("macos");
        // The latest answer is the published record, and says which channel speaks.
        json published = json::parse(answer.body)["data"];
        published["channel"] = "live";
        EXPECT_EQ(published, data);
        EXPECT_EQ(data["version"], c.build->parsed.version);
        EXPECT_EQ(data["sha256"], digest);
        EXPECT_EQ(data["size"], c.build->manifest.size());
        EXPECT_EQ(data["index_sha256"], digest);
        EXPECT_EQ(data["manifest_sha256"], digest);
        EXPECT_EQ(data.contains("statement"), c.statement.has_value());
        if (c.statement) EXPECT_EQ(data["statement"], c.statement->statement);
        EXPECT_EQ(file(digest + ".manifest"), c.build->manifest);
        Contents expected = {{"extra.bin", extra}, {"Game/readme.txt", "The same in every build.\n"}};
        EXPECT_EQ(contentsOf(c.build->parsed), expected);
        // No archive behind it.
        EXPECT_EQ(send("GET", "/dist/api/v1/builds/download/" + c.build->parsed.version + "/macos", {}).head.status, 404);
        EXPECT_EQ(send("GET", "/dist/api/v1/builds/index/macos/" + c.build->parsed.version, {}).head.status, 404);
        EXPECT_EQ(readFile(dataPath("static/dist/files") / (digest + ".manifest")), c.build->manifest);
    }

    // Published chunks count for the next publish, and survive a restart.
    start();
    const json data = latest("macos");
    EXPECT_EQ(data["version"], "2.1");
    EXPECT_EQ(contentsOf(manifestNamed(data["manifest_sha256"])).at("extra.bin"), extra);
}

TEST_F(PublishFromChunks, AManifestThatDoesNotHoldIsRefusedWithItsReason) {
    const SentBuild good = make("2.0");
    ASSERT_EQ(uploadPack(good).head.status, 204);
    const std::string goodHex = crypto::toHex(good.packName);

    // A chunk that claims another name: its bytes do not match it.
    const SentBuild renamed = make("2.0", [](std::vector<chunks::ChunkRef>& refs, std::vector<std::uint64_t>&) {
        refs[1].sha256[0] ^= 1;
    });
    std::string renamedChunk;
    std::set<chunks::Digest> goodChunks;
    for (const auto& c : good.parsed.chunks) goodChunks.insert(c.sha256);
    for (const auto& c : renamed.parsed.chunks)
        if (!goodChunks.contains(c.sha256)) renamedChunk = crypto::toHex(c.sha256);
    const std::uint32_t newPack = good.parsed.packs[0].name == good.packName ? 0 : 1;
    // A chunk of the published pack claimed a byte off.
    SentBuild shifted = make("2.0");
    for (auto& c : shifted.parsed.chunks)
        if (c.pack != newPack) c.offset = c.offset > 0 ? c.offset - 1 : c.offset + 1;
    shifted.manifest = *chunks::serializeManifest(shifted.parsed);
    // A pack the server never received.
    SentBuild elsewhere = make("2.0");
    elsewhere.parsed.packs[newPack].name[0] ^= 1;
    elsewhere.manifest = *chunks::serializeManifest(elsewhere.parsed);
    // The right pack, said to be longer.
    SentBuild longer = make("2.0");
    longer.parsed.packs[newPack].length += 10;
    longer.manifest = *chunks::serializeManifest(longer.parsed);
    SentBuild badVersion = make("2.0");
    badVersion.parsed.version = "2 0";
    badVersion.manifest = *chunks::serializeManifest(badVersion.parsed);

    const auto studio = testing_support::Ed25519Key::generate();
    auto signedFor = [&](const std::string& version, const std::string& index) {
        release::Statement s{"macos", version, sha256Hex(good.manifest), static_cast<std::int64_t>(good.manifest.size()),
                             index, 42};
        const auto st = *release::signStatement(s, studio.privateKeyPem());
        return Headers{{"X-Release-Statement", st.statement}, {"X-Release-Signature", st.signature}};
    };
    const std::string digest = sha256Hex(good.manifest);

    struct Case {
        std::string what;
        std::string body;
        Headers headers;
        std::string key = kAdminKey;
        int status;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a wrong key", good.manifest, {}, "wrong", 401, "invalid admin key"},
        {"no body", "", {}, kAdminKey, 400, "the body holds no manifest"},
        {"not a manifest", "hello", {}, kAdminKey, 400, "the manifest is refused"},
        {"a chunk whose bytes are not its name", renamed.manifest, {}, kAdminKey, 400,
         "chunk " + renamedChunk + " in pack " + goodHex + " does not hold its bytes"},
        {"a chunk of a published pack at the wrong place", shifted.manifest, {}, kAdminKey, 400, "does not hold its bytes"},
        {"a pack the server lacks", elsewhere.manifest, {}, kAdminKey, 400,
         "pack " + crypto::toHex(elsewhere.parsed.packs[newPack].name) + " is not on the server"},
        {"a pack of another length", longer.manifest, {}, kAdminKey, 400,
         "pack " + goodHex + " holds " + std::to_string(good.pack.size()) + " bytes"},
        {"a version no launcher can fetch", badVersion.manifest, {}, kAdminKey, 400, "version must not contain spaces"},
        {"a statement for another version", good.manifest, signedFor("2.1", digest), kAdminKey, 400,
         "the statement names version 2.1"},
        {"a statement without the manifest as index", good.manifest, signedFor("2.0", ""), kAdminKey, 400,
         "the statement names index-sha256 (none)"},
        {"a statement without its signature", good.manifest, {signedFor("2.0", digest)[0]}, kAdminKey, 400,
         "sent together"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Headers headers = c.headers;
        headers.emplace_back("X-Admin-Key", c.key);
        const auto answer = send("POST", "/dist/api/v1/builds/publish-manifest", headers, &c.body);
        EXPECT_EQ(answer.head.status, c.status) << answer.body;
        EXPECT_THAT(answer.body, ::testing::HasSubstr(c.reason));
        EXPECT_EQ(latest("macos")["version"], "1.0");
    }

    // A body past the limit is refused from its length, before it is read.
    net::Request request;
    request.method = "POST";
    request.url = server->dist() + "/api/v1/builds/publish-manifest";
    request.headers = {{"X-Admin-Key", kAdminKey}};
    request.body = zeros(chunks::kMaxManifestSize + 1);
    request.bodySize = static_cast<std::int64_t>(chunks::kMaxManifestSize + 1);
    const auto tooLong = net::fetch(request);
    ASSERT_TRUE(tooLong) << tooLong.error().message();
    EXPECT_EQ(tooLong->head.status, 413);

    const auto accepted = publishManifest(good.manifest, signedFor("2.0", digest));
    EXPECT_EQ(accepted.head.status, 200) << accepted.body;
}

TEST_F(PublishFromChunks, AManifestGoesOntoTheChannelItNamesWithItsNotes) {
    writeFile(dir / "channels", "beta\n");
    auto options = serverOptions(dir);
    options.channelsFile = dir / "channels";
    start(options);
    const SentBuild sent = make("2.0");
    ASSERT_EQ(uploadPack(sent).head.status, 204);
    const std::string digest = sha256Hex(sent.manifest);
    const std::string notes = "## 2.0\n- the <b>map</b>\n";
    const auto studio = testing_support::Ed25519Key::generate();
    auto signedFor = [&](const std::string& channel, const std::string& notesSha256) -> Headers {
        release::Statement s{"macos", "2.0", digest, static_cast<std::int64_t>(sent.manifest.size()), digest, 42};
        s.channel = channel;
        s.notesSHA256 = notesSha256;
        const auto made = *release::signStatement(s, studio.privateKeyPem());
        return {{"X-Release-Statement", made.statement}, {"X-Release-Signature", made.signature}};
    };
    const Headers onBeta = {{"X-Channel", "beta"}, {"X-Release-Notes", crypto::encodeBase64(notes)}};
    auto with = [](Headers a, const Headers& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        const char* what;
        Headers headers;
        std::string reason;
    } refused[] = {
        {"an unknown channel", {{"X-Channel", "nightly"}}, "unknown channel nightly"},
        {"a malformed channel", {{"X-Channel", "Beta"}}, "the channel name is malformed"},
        {"notes that are not base64", {{"X-Release-Notes", "%%%"}}, "X-Release-Notes must be the base64"},
        {"notes past the limit", {{"X-Release-Notes", crypto::encodeBase64(std::string(8193, 'x'))}},
         "longer than 8192 bytes"},
        {"a statement for live", with(onBeta, signedFor("live", sha256Hex(notes))), "the statement names channel live"},
        {"a statement without the notes", with(onBeta, signedFor("beta", "")), "the statement names notes-sha256 none"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const auto answer = publishManifest(sent.manifest, c.headers);
        EXPECT_EQ(answer.head.status, 400);
        EXPECT_THAT(answer.body, ::testing::HasSubstr(c.reason));
    }

    const auto accepted = publishManifest(sent.manifest, with(onBeta, signedFor("beta", sha256Hex(notes))));
    ASSERT_EQ(accepted.head.status, 200) << accepted.body;
    EXPECT_EQ(latest("macos")["version"], "1.0");  // live keeps its build
    const auto beta = send("GET", "/dist/api/v1/builds/latest?platform=macos&channel=beta", {});
    ASSERT_EQ(beta.head.status, 200);
    const json data = json::parse(beta.body)["data"];
    EXPECT_EQ(data["version"], "2.0");
    EXPECT_EQ(data["manifest_sha256"], digest);
    EXPECT_EQ(data["notes"], notes);
    EXPECT_EQ(data["channel"], "beta");
    EXPECT_EQ(readFile(dataPath("static/dist/api/v1/builds/latest/macos.beta.json")), beta.body);
}

}  // namespace
