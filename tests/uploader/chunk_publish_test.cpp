// Publishing from chunks against a loopback server that takes them.
#include "uploader/chunk_publish.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "chunks/chunk_codec.hpp"
#include "net/retry.hpp"
#include "net/time_limits.hpp"
#include "crypto/base64.hpp"
#include "crypto/ed25519.hpp"
#include "release/statement.hpp"
#include "support/fake_chunk_server.hpp"
#include "support/fault_proxy.hpp"
#include "support/launcher_update_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "uploader/archive_chunks.hpp"
#include "uploader/chunk_query.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeChunkServer;
using testing_support::FaultProxy;
using testing_support::ZipBuilder;
using testing_support::ZipMethod;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char* kKey = "chunk-test-key";

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

std::string text(std::size_t n) {
    std::string out;
    for (int line = 0; out.size() < n; ++line) out += "line " + std::to_string(line) + " of the game's settings\n";
    out.resize(n);
    return out;
}

// What a build holds, to make a zip of and to compare a manifest with.
struct BuildFiles {
    std::map<std::string, std::string> files;  // path -> bytes
    std::map<std::string, std::uint32_t> executables;
    std::string symlinkTarget = "Resources/data.bin";
};

BuildFiles firstBuild() {
    BuildFiles b;
    b.files["Game/Resources/data.bin"] = randomBytes(1536 * 1024, 1);
    b.files["Game/Resources/settings.txt"] = text(200 * 1024);
    b.files["Game/empty.txt"] = "";
    b.files["Game/run.sh"] = "#!/bin/sh\necho run\n";
    b.executables["Game/run.sh"] = 0755;
    return b;
}

// The first build with four small edits in its large file: three regions
// overwritten, 4 KiB inserted near the start.
BuildFiles secondBuild() {
    BuildFiles b = firstBuild();
    std::string& data = b.files["Game/Resources/data.bin"];
    for (std::size_t at : {300'000u, 800'000u, 1'200'000u}) data.replace(at, 4096, randomBytes(4096, static_cast<unsigned>(at)));
    data.insert(100'000, randomBytes(4096, 9));
    return b;
}

fs::path writeZip(const fs::path& path, const BuildFiles& build) {
    ZipBuilder zip;
    zip.directory("Game/");
    zip.directory("Game/Resources/");
    for (const auto& [name, bytes] : build.files) {
        if (auto mode = build.executables.find(name); mode != build.executables.end())
            zip.unixFile(name, bytes, 0100000 | mode->second);
        else
            zip.file(name, bytes, name.ends_with(".bin") ? ZipMethod::Store : ZipMethod::Deflate);
    }
    zip.symlink("Game/link", build.symlinkTarget);
    zip.write(path);
    return path;
}

// Every file of `manifest` put together from the packs the server holds,
// each chunk decoded and checked against its name.
std::map<std::string, std::string> filesOf(const chunks::BuildManifest& manifest,
                                           const std::map<std::string, std::string>& packs) {
    std::map<std::string, std::string> out;
    chunks::ChunkDecoder decoder;
    for (const chunks::ManifestFile& f : manifest.files) {
        if (f.kind == chunks::FileKind::Directory) continue;
        std::string bytes;
        for (std::uint32_t index : f.chunks) {
            const chunks::ChunkEntry& c = manifest.chunks[index];
            const std::string& pack = packs.at(crypto::toHex(manifest.packs[c.pack].name));
            const auto stored = std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(pack.data()) + c.offset, c.storedSize);
            auto decoded = decoder.decode(c.codec, stored, c.size, c.sha256);
            EXPECT_TRUE(decoded) << f.path << ": " << decoded.error().message();
            if (decoded) bytes.append(decoded->begin(), decoded->end());
        }
        EXPECT_EQ(crypto::sha256(bytes), f.sha256) << f.path;
        out[f.path] = std::move(bytes);
    }
    return out;
}

std::set<chunks::Digest> chunkNames(const chunks::BuildManifest& m) {
    std::set<chunks::Digest> out;
    for (const auto& c : m.chunks) out.insert(c.sha256);
    return out;
}

class ChunkPublish : public ::testing::Test {
protected:
    ChunkPublish() : server(kKey) {
        net::setRetrySchedule(net::RetrySchedule{{50ms}, 20s});
        net::TimeLimits limits;
        limits.stall = 700ms;
        net::setTimeLimits(limits);
    }
    ~ChunkPublish() override {
        net::setRetrySchedule(net::RetrySchedule{});
        net::setTimeLimits(net::TimeLimits{});
    }

    core::Result<uploader::ChunkPublished> publish(const fs::path& zip, const std::string& version,
                                                   const std::string& url, std::stop_token stop = {},
                                                   uploader::ManifestSigner sign = {}) {
        auto build = uploader::chunkArchive(zip.string());
        if (!build) return std::unexpected(build.error());
        uploader::ChunkPublishJob job{url, kKey, zip.string(), version, "linux", (dir.path() / "work").string(), sign};
        fs::create_directories(job.workDirectory);
        uploader::ChunkPublishContext context;
        context.onPlan = [this](const uploader::ChunkPlan& p) { plans.push_back(p); };
        context.onProgress = [this](const uploader::Progress& p) {
            std::lock_guard lock(mutex);
            progress.push_back(p);
        };
        context.records = &records;
        return uploader::publishChunks(stop, job, *build, context);
    }
    core::Result<uploader::ChunkPublished> publish(const fs::path& zip, const std::string& version) {
        return publish(zip, version, server.url());
    }

    testing_support::TempDir dir;
    FakeChunkServer server;
    uploader::ResumeRecords records{(dir.path() / "uploads.json").string()};
    std::vector<uploader::ChunkPlan> plans;
    std::mutex mutex;
    std::vector<uploader::Progress> progress;
};

TEST_F(ChunkPublish, TheFirstPublishSendsEveryChunkAndTheNextOnlyTheNewOnes) {
    const BuildFiles v1 = firstBuild(), v2 = secondBuild();
    auto first = publish(writeZip(dir.path() / "v1.zip", v1), "1.0");
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(server.published().size(), 1u);
    const chunks::BuildManifest m1 = server.published()[0].manifest;
    EXPECT_EQ(first->manifestSha256, testing_support::sha256Hex(server.published()[0].bytes));
    EXPECT_EQ(first->manifestSize, server.published()[0].bytes.size());

    // Every chunk went, each once, in the one pack, and nothing else did.
    ASSERT_EQ(server.packs().size(), 1u);
    ASSERT_EQ(m1.packs.size(), 1u);
    EXPECT_EQ(first->plan.newChunks, m1.chunks.size());
    EXPECT_EQ(first->plan.chunks, m1.chunks.size());
    EXPECT_EQ(server.patchBytes(), m1.packs[0].length);
    EXPECT_EQ(first->plan.packBytes, m1.packs[0].length);
    EXPECT_EQ(server.digestsAsked(), m1.chunks.size());
    ASSERT_EQ(plans.size(), 1u);

    // The manifest names every file of the zip with its bytes, kind and mode.
    auto files = filesOf(m1, server.packs());
    for (const auto& [path, bytes] : v1.files) EXPECT_TRUE(files[path] == bytes) << path;
    EXPECT_EQ(files["Game/link"], v1.symlinkTarget);
    std::map<std::string, std::pair<chunks::FileKind, std::uint32_t>> kinds;
    for (const auto& f : m1.files) kinds[f.path] = {f.kind, f.mode};
    EXPECT_EQ(kinds.size(), v1.files.size() + 3);  // two directories and the link
    EXPECT_EQ(kinds["Game"].first, chunks::FileKind::Directory);
    EXPECT_EQ(kinds["Game/Resources"].first, chunks::FileKind::Directory);
    EXPECT_EQ(kinds["Game/link"].first, chunks::FileKind::Symlink);
    EXPECT_EQ(kinds["Game/run.sh"].second, 0755u);
    EXPECT_EQ(m1.version, "1.0");
    EXPECT_EQ(m1.platform, "linux");
    // The text compresses; the random bytes are kept as they are.
    std::set<chunks::Codec> codecs;
    for (const auto& c : m1.chunks) codecs.insert(c.codec);
    EXPECT_EQ(codecs, (std::set<chunks::Codec>{chunks::Codec::Raw, chunks::Codec::Zstd}));

    const std::uint64_t before = server.patchBytes();
    auto second = publish(writeZip(dir.path() / "v2.zip", v2), "2.0");
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_EQ(server.published().size(), 2u);
    const chunks::BuildManifest m2 = server.published()[1].manifest;
    ASSERT_EQ(m2.packs.size(), 2u);
    const auto newPack = std::find_if(m2.packs.begin(), m2.packs.end(), [&](const auto& p) { return p.name != m1.packs[0].name; });
    ASSERT_NE(newPack, m2.packs.end());
    const auto newIndex = static_cast<std::uint32_t>(newPack - m2.packs.begin());

    // The new pack holds exactly the chunks the first build did not have.
    const auto known = chunkNames(m1);
    std::size_t inNewPack = 0;
    for (const auto& c : m2.chunks) {
        EXPECT_EQ(c.pack == newIndex, !known.contains(c.sha256)) << crypto::toHex(c.sha256);
        inNewPack += c.pack == newIndex;
    }
    EXPECT_EQ(second->plan.newChunks, inNewPack);
    const std::uint64_t sent = server.patchBytes() - before;
    EXPECT_EQ(sent, newPack->length);
    EXPECT_EQ(second->plan.packBytes, newPack->length);
    // Four edits of 4 KiB cost a few chunks each, never the 1.5 MiB file.
    std::cout << "[ measure ] second publish sent " << sent << " bytes in " << inNewPack << " of " << m2.chunks.size()
              << " chunks\n";
    EXPECT_LT(sent, 4u * 4 * 64 * 1024);
    EXPECT_LT(sent, v2.files.at("Game/Resources/data.bin").size() / 3);

    files = filesOf(m2, server.packs());
    for (const auto& [path, bytes] : v2.files) EXPECT_TRUE(files[path] == bytes) << path;
}

TEST_F(ChunkPublish, ABuildTheServerHoldsWholeSendsNoPack) {
    const fs::path zip = writeZip(dir.path() / "v1.zip", firstBuild());
    ASSERT_TRUE(publish(zip, "1.0"));
    const auto uploadsBefore = server.requests().size();
    auto again = publish(zip, "1.0.1");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->plan.newChunks, 0u);
    EXPECT_EQ(again->plan.packBytes, 0u);
    for (std::size_t i = uploadsBefore; i < server.requests().size(); ++i)
        EXPECT_EQ(server.requests()[i].path.find("/api/v1/builds/uploads"), std::string::npos) << server.requests()[i].path;
    ASSERT_EQ(server.published().size(), 2u);
    EXPECT_EQ(server.published()[1].manifest.version, "1.0.1");
    EXPECT_EQ(server.published()[1].manifest.packs, server.published()[0].manifest.packs);
}

TEST_F(ChunkPublish, ASignedPublishNamesTheManifestInAStatementThatVerifies) {
    const auto studio = testing_support::Ed25519Key::generate();
    auto published =
        publish(writeZip(dir.path() / "v1.zip", firstBuild()), "3.1", server.url(), {},
                uploader::signManifestWith(studio.privateKeyPem(), "linux", "3.1"));
    ASSERT_TRUE(published) << published.error().message();
    ASSERT_EQ(server.published().size(), 1u);
    const auto sent = server.published()[0];
    const auto bytes = crypto::decodeBase64Trimmed(sent.statement);
    const auto signature = crypto::decodeBase64Trimmed(sent.signature);
    const auto key = crypto::decodeBase64Trimmed(studio.publicKeyBase64());
    ASSERT_TRUE(bytes) << sent.statement;
    ASSERT_TRUE(signature) << sent.signature;
    ASSERT_TRUE(key);
    EXPECT_TRUE(crypto::verifyEd25519(*key, *bytes, *signature));
    auto statement = release::parseStatement(*bytes);
    ASSERT_TRUE(statement) << statement.error().message();
    const std::string digest = testing_support::sha256Hex(sent.bytes);
    EXPECT_EQ(statement->sha256, digest);
    EXPECT_EQ(statement->indexSHA256, digest);
    EXPECT_EQ(statement->size, static_cast<std::int64_t>(sent.bytes.size()));
    EXPECT_EQ(statement->version, "3.1");
    EXPECT_EQ(statement->platform, "linux");
}

TEST_F(ChunkPublish, AServerWithoutChunkRoutesIsToldApartBeforeAnythingIsSent) {
    const fs::path zip = writeZip(dir.path() / "v1.zip", firstBuild());
    for (int refusal : {404, 413}) {
        server.setChunkRoutes(false, refusal);
        auto published = publish(zip, "1.0");
        ASSERT_FALSE(published) << refusal;
        EXPECT_TRUE(published.error().is(core::ErrorKind::NotOffered)) << published.error().message();
    }
    EXPECT_EQ(server.patchBytes(), 0u);
    EXPECT_TRUE(plans.empty());

    // Refusals other than a missing route are failures, with the server's text.
    server.setChunkRoutes(true);
    uploader::ChunkPublishJob job{server.url(), "wrong key", zip.string(), "1.0", "linux", dir.path().string(), {}};
    auto refused = uploader::publishChunks({}, job, *uploader::chunkArchive(zip.string()), {});
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().is(core::ErrorKind::NotOffered));
    EXPECT_EQ(refused.error().message(), "chunk query failed with status 401: invalid admin key");
}

TEST_F(ChunkPublish, ACutPackUploadGoesOnFromTheServersOffset) {
    FaultProxy proxy("127.0.0.1", std::stoi(server.url().substr(server.url().rfind(':') + 1)));
    // Random bytes: the pack is about as large as the file.
    const std::size_t size = 4 << 20;
    BuildFiles build;
    build.files["big.bin"] = randomBytes(size, 5);
    const fs::path zip = writeZip(dir.path() / "big.zip", build);
    proxy.queue(FaultProxy::Fault::cutAfter(size / 3, FaultProxy::Direction::ToServer).onlyFor("PATCH"));
    auto published = publish(zip, "1.0", proxy.url());
    ASSERT_TRUE(published) << published.error().message();
    EXPECT_EQ(proxy.pending(), 0u);
    const std::uint64_t pack = published->plan.packBytes;
    ASSERT_EQ(server.packs().size(), 1u);
    EXPECT_EQ(server.packs().begin()->second.size(), pack);
    // The second PATCH starts where the server stopped receiving.
    std::vector<std::string> offsets;
    for (const auto& r : server.requests())
        if (r.method == "PATCH") offsets.push_back(r.header("Upload-Offset"));
    ASSERT_GE(offsets.size(), 2u);
    EXPECT_EQ(offsets[0], "0");
    EXPECT_NE(offsets.back(), "0");
    // No byte the server had was sent again.
    EXPECT_EQ(server.patchBytes(), pack);
    EXPECT_EQ(filesOf(server.published()[0].manifest, server.packs())["big.bin"], build.files["big.bin"]);
}

TEST_F(ChunkPublish, APackUploadStoppedInOneRunContinuesInTheNext) {
    FaultProxy proxy("127.0.0.1", std::stoi(server.url().substr(server.url().rfind(':') + 1)));
    const std::size_t size = 4 << 20;
    BuildFiles build;
    build.files["big.bin"] = randomBytes(size, 6);
    const fs::path zip = writeZip(dir.path() / "big.zip", build);
    proxy.queue(FaultProxy::Fault::stallAfter(size / 2, FaultProxy::Direction::ToServer).onlyFor("PATCH"));
    {
        std::stop_source stop;
        std::thread watcher([&] {
            for (int i = 0; i < 3000 && server.receivedOfLastUpload() < size / 3; ++i) std::this_thread::sleep_for(10ms);
            stop.request_stop();
        });
        auto first = publish(zip, "1.0", proxy.url(), stop.get_token());
        watcher.join();
        ASSERT_FALSE(first);
        EXPECT_TRUE(first.error().is(core::ErrorKind::Canceled)) << first.error().message();
    }
    ASSERT_TRUE(server.waitForPatchesToEnd());
    const std::uint64_t held = server.receivedOfLastUpload();
    ASSERT_GE(held, size / 3);
    EXPECT_TRUE(server.published().empty());

    // The next run makes the same pack again and sends only what the server lacks of it.
    const auto requestsBefore = server.requests().size();
    const std::uint64_t before = server.patchBytes();
    auto second = publish(zip, "1.0", proxy.url());
    ASSERT_TRUE(second) << second.error().message();
    const auto requests = server.requests();
    std::vector<std::string> methods;
    for (std::size_t i = requestsBefore; i < requests.size(); ++i)
        if (requests[i].path.starts_with("/api/v1/builds/uploads")) methods.push_back(requests[i].method + " " + requests[i].header("Upload-Offset"));
    EXPECT_EQ(methods, (std::vector<std::string>{"HEAD ", "PATCH " + std::to_string(held)}));
    EXPECT_EQ(server.patchBytes() - before, second->plan.packBytes - held);
    EXPECT_EQ(filesOf(server.published()[0].manifest, server.packs())["big.bin"], build.files["big.bin"]);
}

TEST(ChunkAnswer, RecordsAreReadAsTheServerWritesThem) {
    chunks::Digest pack{};
    pack.fill(0xab);
    std::string answer;
    answer.push_back('\0');
    answer.push_back('\1');
    answer.append(reinterpret_cast<const char*>(pack.data()), pack.size());
    answer += std::string("\0\0\0\0\0\0\x01\x02", 8);          // pack length 258
    answer += std::string("\0\0\0\0\0\0\0\x10", 8);            // offset 16
    answer += std::string("\0\0\x01\0", 4);                    // stored 256
    answer += std::string("\0\0\x02\0", 4);                    // size 512
    answer.push_back('\1');                                    // zstd
    auto held = uploader::parseChunkAnswer(answer, 2);
    ASSERT_TRUE(held) << held.error().message();
    ASSERT_EQ(held->size(), 2u);
    EXPECT_FALSE((*held)[0]);
    ASSERT_TRUE((*held)[1]);
    EXPECT_EQ((*held)[1]->where.pack, pack);
    EXPECT_EQ((*held)[1]->where.packLength, 258u);
    EXPECT_EQ((*held)[1]->where.offset, 16u);
    EXPECT_EQ((*held)[1]->where.storedSize, 256u);
    EXPECT_EQ((*held)[1]->size, 512u);
    EXPECT_EQ((*held)[1]->where.codec, chunks::Codec::Zstd);

    const struct {
        const char* name;
        std::string answer;
        std::size_t asked;
        const char* message;
    } bad[] = {
        {"short", answer.substr(0, answer.size() - 1), 2, "ends inside"},
        {"missing a record", answer, 3, "ends after 2 of 3 records"},
        {"a record too many", answer + std::string(1, '\0'), 2, "more than 2 records"},
        {"unknown mark", std::string(1, '\2'), 1, "neither 0 nor 1"},
        {"unknown codec", answer.substr(0, answer.size() - 1) + "\x07", 2, "codec 7"},
    };
    for (const auto& c : bad) {
        auto parsed = uploader::parseChunkAnswer(c.answer, c.asked);
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_THAT(parsed.error().message(), HasSubstr(c.message)) << c.name;
    }
}

TEST(ArchiveChunks, RefusesArchivesThatCannotBeABuild) {
    testing_support::TempDir dir;
    const struct {
        const char* name;
        std::function<void(ZipBuilder&)> fill;
        const char* message;
    } cases[] = {
        {"a name that climbs out", [](ZipBuilder& z) { z.file("../evil", "x"); }, "climbs out"},
        {"an absolute name", [](ZipBuilder& z) { z.file("/etc/evil", "x"); }, "is absolute"},
        {"a name twice", [](ZipBuilder& z) { z.file("a", "x"); z.directory("a/"); }, "in the archive twice"},
        {"a link to nothing", [](ZipBuilder& z) { z.symlink("link", ""); }, "without a target"},
        {"a damaged entry", [](ZipBuilder& z) { z.file("a", text(5000)).corruptCrc = true; }, "\"a\""},
    };
    for (const auto& c : cases) {
        ZipBuilder zip;
        c.fill(zip);
        const fs::path path = dir.path() / "bad.zip";
        zip.write(path);
        auto chunked = uploader::chunkArchive(path.string());
        ASSERT_FALSE(chunked) << c.name;
        EXPECT_THAT(chunked.error().message(), HasSubstr(c.message)) << c.name;
    }
    const fs::path notZip = dir.path() / "not.zip";
    std::ofstream(notZip) << "not a zip";
    EXPECT_FALSE(uploader::chunkArchive(notZip.string()));
}

}  // namespace
