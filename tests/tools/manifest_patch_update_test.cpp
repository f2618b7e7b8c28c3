// A launcher update whose manifest comes as a patch from the installed
// build's: the reference server hands its files to a private nginx origin,
// whose log tells what each update fetched. Each update runs in an engine of
// its own, as after a restart: the held manifest is read from the install.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "chunks/manifest_patch.hpp"
#include "config/shared_config.hpp"
#include "nginx_origin.hpp"
#include "server_fixture.hpp"
#include "support/zip_builder.hpp"
#include "updater/updater.hpp"

namespace {

using namespace tools_test;
using nlohmann::json;
namespace fs = std::filesystem;

// One distribution point for builds of one large file, each differing from
// the one before in a few KiB, and an install directory.
struct Release {
    TempDir dir;
    NginxOrigin origin{dir, filesDirOf(dir)};
    RunningServer server{optionsWithOrigin(dir, origin)};
    fs::path install = dir / "Games" / "Tarvine";
    std::string big = sampleBytes(3 << 20, 41);
    std::string m1, m2;  // the builds' manifests

    std::string publish(const std::string& version) {
        testing_support::ZipBuilder zip;
        zip.file("Tarvine.app/Contents/Resources/data.pak", big, testing_support::ZipMethod::Store);
        zip.file("Tarvine.app/Contents/Resources/Version.txt", version + "\n");
        zip.write(dir / (version + ".zip"));
        auto published = postUpload(server.dist(), kAdminKey, multipartBody(buildForm(version, "macos", readFile(dir / (version + ".zip")))));
        EXPECT_TRUE(published && published->head.status == 200) << (published ? published->body : published.error().message());
        return published ? std::string(json::parse(published->body)["data"]["manifest_sha256"]) : std::string();
    }
    fs::path patchFile() const { return filesDirOf(dir) / chunks::manifestPatchName(m2, m1); }
    fs::path held(const std::string& manifest) const { return install / ".tarvine" / (manifest + ".manifest"); }

    // Updates to the newest build: the bytes nginx sent, by the kind of file
    // (the name's last suffix), and the statuses of patch requests.
    struct Fetched {
        std::map<std::string, std::uint64_t> bytes;
        std::vector<int> patchStatuses;
    };
    Fetched update(const std::string& version) {
        origin.clearLog();
        config::LauncherConfig settings;
        settings.DistServerURL = server.dist();
        settings.InstallPath = install.string();
        updater::Updater engine(std::make_shared<config::SharedConfig>(settings), {});
        auto latest = engine.CheckLatest();
        EXPECT_TRUE(latest && *latest) << (latest ? "nothing published" : latest.error().message());
        Fetched fetched;
        if (!latest || !*latest) return fetched;
        EXPECT_EQ((*latest)->Version, version);
        const auto done = engine.Download({}, **latest);
        EXPECT_TRUE(done) << done.error().message();
        EXPECT_TRUE(origin.waitIdle());
        for (const auto& s : origin.served()) {
            const std::string kind = s.path.substr(s.path.rfind('.') + 1);
            fetched.bytes[kind] += s.bytes;
            if (kind == "manifest-patch") fetched.patchStatuses.push_back(s.status);
        }
        EXPECT_EQ(readFile(install / "Tarvine.app/Contents/Resources/data.pak"), big);
        return fetched;
    }
};

TEST(ManifestPatchUpdate, AnUpdateFetchesThePatchInsteadOfTheManifest) {
    Release r;
    r.m1 = r.publish("1.0");
    const auto first = r.update("1.0");
    EXPECT_EQ(first.bytes.at("manifest"), fs::file_size(filesDirOf(r.dir) / (r.m1 + ".manifest")));
    EXPECT_TRUE(first.patchStatuses.empty());
    ASSERT_EQ(readFile(r.held(r.m1)), readFile(filesDirOf(r.dir) / (r.m1 + ".manifest")));

    r.big.replace(1 << 20, 4096, sampleBytes(4096, 42));
    r.m2 = r.publish("2.0");
    ASSERT_TRUE(fs::exists(r.patchFile()));
    const auto second = r.update("2.0");
    EXPECT_EQ(second.bytes.count("manifest"), 0u) << "the whole manifest was fetched";
    EXPECT_EQ(second.bytes.at("manifest-patch"), fs::file_size(r.patchFile()));
    EXPECT_EQ(second.patchStatuses, std::vector<int>{200});
    EXPECT_LT(fs::file_size(r.patchFile()), fs::file_size(filesDirOf(r.dir) / (r.m2 + ".manifest")));
    // The new build's manifest is held for the next update, and the old one's no longer.
    EXPECT_EQ(readFile(r.held(r.m2)), readFile(filesDirOf(r.dir) / (r.m2 + ".manifest")));
    EXPECT_FALSE(fs::exists(r.held(r.m1)));

    // A repair after a restart needs the installed build's manifest, which is held.
    const fs::path data = r.install / "Tarvine.app/Contents/Resources/data.pak";
    std::string damaged = readFile(data);
    damaged[2 << 20] ^= 1;
    writeFile(data, damaged);
    r.origin.clearLog();
    config::LauncherConfig settings;
    settings.DistServerURL = r.server.dist();
    settings.InstallPath = r.install.string();
    updater::Updater engine(std::make_shared<config::SharedConfig>(settings), {});
    auto latest = engine.CheckLatest();
    ASSERT_TRUE(latest && *latest);
    const auto repaired = engine.Verify({}, {.build = **latest, .vouched = {}, .releaseSequence = 0}, {}, {});
    ASSERT_TRUE(repaired) << repaired.error().message();
    EXPECT_EQ(repaired->filesRepaired, 1u);
    EXPECT_EQ(readFile(data), r.big);
    ASSERT_TRUE(r.origin.waitIdle());
    for (const auto& s : r.origin.served()) EXPECT_TRUE(s.path.ends_with(".pack")) << s.path;
}

TEST(ManifestPatchUpdate, WithoutAUsablePatchTheWholeManifestIsFetched) {
    struct Case {
        std::string what;
        bool installFirst;
        std::function<void(Release&)> spoil;
        std::vector<int> patchStatuses;  // of the patch requests made
    };
    const std::vector<Case> cases = {
        {"nothing installed", false, [](Release&) {}, {}},
        {"the held manifest removed", true, [](Release& r) { fs::remove(r.held(r.m1)); }, {}},
        {"the held manifest damaged", true,
         [](Release& r) {
             std::string bytes = readFile(r.held(r.m1));
             bytes[bytes.size() / 2] ^= 1;
             writeFile(r.held(r.m1), bytes);
         },
         {}},
        {"the patch missing", true, [](Release& r) { fs::remove(r.patchFile()); }, {404}},
        {"the patch damaged", true,
         [](Release& r) {
             std::string bytes = readFile(r.patchFile());
             bytes[bytes.size() / 2] ^= 0x10;
             fs::remove(r.patchFile());  // a link to the server's own copy
             writeFile(r.patchFile(), bytes);
         },
         {200}},
        {"the patch cut short", true,
         [](Release& r) {
             const std::string bytes = readFile(r.patchFile());
             fs::remove(r.patchFile());
             writeFile(r.patchFile(), bytes.substr(0, bytes.size() - 20));
         },
         {200}},
        {"a patch that makes another manifest", true,
         [](Release& r) {
             const std::string old = readFile(filesDirOf(r.dir) / (r.m1 + ".manifest"));
             const std::string other = *chunks::makeManifestPatch(old, old);
             fs::remove(r.patchFile());
             writeFile(r.patchFile(), other);
         },
         {200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Release r;
        r.m1 = r.publish("1.0");
        if (c.installFirst) r.update("1.0");
        r.big.replace(1 << 20, 4096, sampleBytes(4096, 42));
        r.m2 = r.publish("2.0");
        ASSERT_TRUE(fs::exists(r.patchFile()));
        c.spoil(r);
        const auto fetched = r.update("2.0");
        EXPECT_EQ(fetched.bytes.at("manifest"), fs::file_size(filesDirOf(r.dir) / (r.m2 + ".manifest")));
        EXPECT_EQ(fetched.patchStatuses, c.patchStatuses);
        EXPECT_TRUE(fs::exists(r.held(r.m2)));
    }
}

}  // namespace
