// The launcher's own engines against the reference server: what a studio
// running this server gets when its players' launchers talk to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "config/shared_config.hpp"
#include "selfupdate/selfupdate.hpp"
#include "selfupdate/update_statement.hpp"
#include "server_fixture.hpp"
#include "support/zip_builder.hpp"
#include "updater/segment_record.hpp"
#include "updater/updater.hpp"
#include "uploader/uploader.hpp"

namespace {

using namespace tools_test;
using nlohmann::json;
namespace fs = std::filesystem;

// Each call builds a separate configuration. It is handed out as a shared_ptr so that a test can
// keep it and read back what an engine wrote, as the download test does with CurrentVersion. The
// download test passes an empty admin key; the uploader tests leave the install path empty.
std::shared_ptr<config::SharedConfig> settingsFor(const std::string& dist, const std::string& key,
                                                  const std::string& installPath = {}) {
    config::LauncherConfig settings;
    settings.DistServerURL = dist;
    settings.AdminKey = key;
    settings.InstallPath = installPath;
    return std::make_shared<config::SharedConfig>(settings);
}

TEST(LauncherEngines, TheDownloadEngineInstallsAndResumesFromTheServer) {
    TempDir dir;
    RunningServer server(serverOptions(dir));
    const auto settings = settingsFor(server.dist(), "", (dir / "Games" / "Tarvine").string());
    // These locals are declared before the engine, whose callback holds them by reference, so they
    // are destroyed after it. The callback takes the lock for every append; the assertions read
    // the reports once Download has returned.
    std::mutex mutex;
    std::vector<updater::Progress> reports;
    std::stop_source pause;
    updater::Updater engine(settings, [&](const updater::Progress& p) {
        std::lock_guard lock(mutex);
        reports.push_back(p);
        // PAUSE as soon as the transfer has begun.
        if (p.Stage == "downloading") pause.request_stop();
    });

    // The result has two layers: the outer one says whether the check itself worked, the inner one
    // whether a build exists. Before anything is published the check must succeed and hold
    // nothing, which is not an error.
    auto nothing = engine.CheckLatest();
    ASSERT_TRUE(nothing) << nothing.error().message();
    EXPECT_FALSE(*nothing);

    // A build large enough that the pause lands in the middle of it.
    testing_support::ZipBuilder zip;
    zip.directory("Tarvine.app/");
    // Mode 0100755 is a regular file with rwxr-xr-x. The owner's execute bit is checked on the
    // installed file at the end.
    zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\nexit 0\n", 0100755);
    // Stored without compression, the 24 << 20 = 25,165,824 bytes keep the archive at least that
    // large.
    zip.file("Tarvine.app/Contents/Resources/data.bin", sampleBytes(24 << 20, 84), testing_support::ZipMethod::Store);
    zip.write(dir / "build.zip");
    const std::string archive = readFile(dir / "build.zip");
    auto published = postUpload(server.dist(), kAdminKey, multipartBody(buildForm("1.4.2", "macos", archive)));
    ASSERT_TRUE(published && published->head.status == 200);

    auto latest = engine.CheckLatest();
    ASSERT_TRUE(latest && *latest);
    // Digest and size must be those of the exact archive bytes that were posted, because the test
    // passes both on to Download.
    EXPECT_EQ((*latest)->Version, "1.4.2");
    EXPECT_EQ((*latest)->Size, static_cast<std::int64_t>(archive.size()));
    EXPECT_EQ((*latest)->SHA256, sha256Hex(archive));

    // The callback requests the stop at the first "downloading" report, so this call comes back as
    // an error and not as a finished install. Only the start of the message is compared.
    const auto paused = engine.Download(pause.get_token(), "1.4.2", (*latest)->SHA256, (*latest)->Size);
    ASSERT_FALSE(paused);
    EXPECT_THAT(paused.error().message(), ::testing::StartsWith("download interrupted: "));
    const fs::path partial = dir / "Games" / "Tarvine" / ".download" / "1.4.2_macos.zip.partial";
    ASSERT_TRUE(fs::exists(partial));
    // A large build comes in pieces: the file has holes, and its record says what it holds.
    const auto kept = updater::heldBytes(partial.string(), (*latest)->Size).total();
    // The total comes from the record and not from the file's length, since a file with holes can
    // be longer than the bytes it really holds. Strictly between zero and the archive size means
    // something was saved and the pause did not come too late.
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, static_cast<std::int64_t>(archive.size()));

    // RESUME: the server answers the range, and the digest of the joined file matches.
    reports.clear();
    // A stop source stays stopped once asked, so the second run gets an empty token. The callback
    // still calls request_stop on the old source, which cannot reach this download.
    const auto resumed = engine.Download({}, "1.4.2", (*latest)->SHA256, (*latest)->Size);
    ASSERT_TRUE(resumed) << resumed.error().message();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().Stage, "downloading");
    // The first report must already count the bytes kept from the paused run. If 8 MiB were kept,
    // a first report of 1 MiB would mean the download had started over, and the check would fail.
    EXPECT_GE(reports.front().BytesDownloaded, static_cast<std::int64_t>(kept));
    const fs::path executable = dir / "Games" / "Tarvine" / "Tarvine.app" / "Contents" / "MacOS" / "Tarvine";
    ASSERT_TRUE(fs::exists(executable));
    EXPECT_NE(fs::status(executable).permissions() & fs::perms::owner_exec, fs::perms::none);
    // The engine writes the installed version into the shared settings object, so the test sees it
    // through its own pointer. The download directory, which held the partial file, must be gone
    // after a successful install.
    EXPECT_EQ(settings->get().CurrentVersion, "1.4.2");
    EXPECT_FALSE(fs::exists(dir / "Games" / "Tarvine" / ".download"));
}

TEST(LauncherEngines, TheUploaderPublishesAndShowsTheServersRefusals) {
    TempDir dir;
    RunningServer server(serverOptions(dir));
    const std::string archive = sampleBytes(6 << 20, 81);
    writeFile(dir / "Tarvine-1.4.2.zip", archive);

    std::mutex mutex;
    std::vector<uploader::Progress> reports;
    uploader::Uploader engine(settingsFor(server.dist(), kAdminKey), [&](const uploader::Progress& p) {
        std::lock_guard lock(mutex);
        reports.push_back(p);
    });
    ASSERT_TRUE(engine.Upload({}, "macos", (dir / "Tarvine-1.4.2.zip").string(), "1.4.2"));
    // The result is read back over HTTP, so it shows what the server recorded and not what the
    // uploader believes it sent.
    const json latest = json::parse(get(server.dist() + "/api/v1/builds/latest?platform=macos").body)["data"];
    EXPECT_EQ(latest["version"], "1.4.2");
    EXPECT_EQ(latest["sha256"], sha256Hex(archive));
    EXPECT_EQ(latest["size"], archive.size());
    ASSERT_FALSE(reports.empty());
    // The total is the size of the archive alone. The request body also carries the form's fields
    // and boundaries, so a total taken from the body would be larger and fail here.
    EXPECT_EQ(reports.front().TotalBytes, static_cast<std::int64_t>(archive.size()));

    // The same file and key as before, so the space in the version is what brings the refusal. The
    // error must carry both the status and the server's own reason.
    const auto refused = engine.Upload({}, "macos", (dir / "Tarvine-1.4.2.zip").string(), "1.4.2 final");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "upload failed with status 400: version must not contain spaces or the characters \"?\", \"#\" and \"%\"");

    // The version here is well formed and unused, which leaves the wrong key as the cause of the
    // 401. This uploader also runs without a progress callback.
    uploader::Uploader stranger(settingsFor(server.dist(), "guessed"), nullptr);
    const auto unauthorised = stranger.Upload({}, "macos", (dir / "Tarvine-1.4.2.zip").string(), "9.9");
    ASSERT_FALSE(unauthorised);
    EXPECT_EQ(unauthorised.error().message(), "upload failed with status 401: invalid admin key");
}

TEST(LauncherEngines, TheUploaderSeesTheSizeLimit) {
    TempDir dir;
    auto options = serverOptions(dir);
    // The limit has to be set before the server is built from these options. It is 1 << 20 =
    // 1,048,576 bytes, the number quoted in the expected message, and the 8 MiB file is eight
    // times as large.
    options.maxUploadBytes = 1 << 20;
    RunningServer server(options);
    writeFile(dir / "big.zip", sampleBytes(8 << 20, 82));
    uploader::Uploader engine(settingsFor(server.dist(), kAdminKey), nullptr);
    const auto refused = engine.Upload({}, "windows", (dir / "big.zip").string(), "2.0");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "upload failed with status 413: upload exceeds the limit of 1048576 bytes");
}

// An Ed25519 key pair made for the test, signing as the studio's release step does.
class SigningKey {
public:
    // EVP_PKEY_keygen allocates a new key because key_ starts as null. The context is needed only
    // for the generation and is freed at once; the key lives until the destructor.
    SigningKey() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
    }
    ~SigningKey() { EVP_PKEY_free(key_); }
    std::string publicKeyBase64() const {
        unsigned char raw[32];
        // The length goes in as the room in the buffer and comes back as the bytes written. An
        // Ed25519 public key is 32 bytes, which gives 44 base64 characters.
        std::size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &length);
        return base64(std::string(reinterpret_cast<char*>(raw), length));
    }
    std::string signBase64(const std::string& data) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // No digest is named because Ed25519 does its own hashing. For the same reason the data is
        // signed in one EVP_DigestSign call and not fed in through updates. The signature is 64
        // bytes, or 88 base64 characters.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        unsigned char signature[64];
        std::size_t length = sizeof signature;
        EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size());
        EVP_MD_CTX_free(ctx);
        return base64(std::string(reinterpret_cast<char*>(signature), length));
    }

private:
    static std::string base64(const std::string& bytes) {
        // Every started group of three bytes becomes four characters: 32 bytes make 11 groups and
        // 44 characters. The extra byte is for the terminating NUL that EVP_EncodeBlock writes but
        // leaves out of its return value, so the resize drops it.
        std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    EVP_PKEY* key_ = nullptr;
};

TEST(LauncherEngines, SelfUpdateChecksAndInstallsFromTheLauncherDirectory) {
    TempDir dir;
    SigningKey key;
    const std::string newExecutable = sampleBytes(2 << 20, 83);
    fs::create_directories(dir / "launcher");
    writeFile(dir / "launcher" / "launcher-version.json", "{\"version\": 28}");
    writeFile(dir / "launcher" / "Tarvine-Launcher-macos-update", newExecutable);
    // The statement ties platform, version, digest and size together. The bytes written to the
    // file must be the very bytes that are signed, so both uses take the same string.
    const std::string statement = *selfupdate::canonicalBytes(selfupdate::UpdateStatement{
        "macos", 28, sha256Hex(newExecutable), static_cast<std::int64_t>(newExecutable.size())});
    writeFile(dir / "launcher" / "Tarvine-Launcher-macos-update.statement", statement);
    // This signature file ends in a newline, while the ones written later do not; the successful
    // Apply below shows that the line end does no harm.
    writeFile(dir / "launcher" / "Tarvine-Launcher-macos-update.statement.sig", key.signBase64(statement) + "\n");
    auto options = serverOptions(dir);
    options.launcherDir = dir / "launcher";
    RunningServer server(options);
    const std::string base = server.address() + "/launcher";

    // The server offers 28. Version 27 is behind and is told of an update; 28 is equal, so the
    // check succeeds but offers nothing.
    const auto behind = selfupdate::CheckForUpdate(base, "27");
    ASSERT_TRUE(behind) << behind.error().message();
    EXPECT_TRUE(behind->Available);
    EXPECT_EQ(behind->Latest, 28);
    const auto current = selfupdate::CheckForUpdate(base, "28");
    ASSERT_TRUE(current);
    EXPECT_FALSE(current->Available);

    const fs::path target = dir / "Tarvine Launcher";
    writeFile(target, "old executable");
    std::int64_t lastCount = 0, declared = 0;
    // The same options serve all three Apply calls, so the later refusals can only come from the
    // changed files on the server.
    selfupdate::ApplyOptions apply{target.string(), key.publicKeyBase64(), selfupdate::kMaxExecutableBytes, "27"};
    const auto applied = selfupdate::Apply({}, base, [&](const selfupdate::Progress& p) {
        lastCount = p.BytesDownloaded;
        declared = p.TotalBytes;
    }, apply);
    ASSERT_TRUE(applied) << applied.error().message();
    // Comparing inside EXPECT_TRUE keeps a failure from printing 2 MiB of binary data, which
    // EXPECT_EQ would try to do.
    EXPECT_TRUE(readFile(target) == newExecutable);
    EXPECT_EQ(declared, static_cast<std::int64_t>(newExecutable.size()));
    // The last report must reach the declared total, so progress ends at exactly 100 percent.
    EXPECT_EQ(lastCount, declared);

    // A signature that is not the statement's, or an executable other than
    // the one it names, leaves the old one in place.
    writeFile(target, "old executable");
    // The right key signs the wrong text here, so the refusal must come from the signature not
    // matching the statement.
    writeFile(dir / "launcher" / "Tarvine-Launcher-macos-update.statement.sig", key.signBase64("something else"));
    EXPECT_FALSE(selfupdate::Apply({}, base, nullptr, apply));
    // The good signature is put back first, so that the executable is the only thing wrong. It is
    // now 2,097,153 bytes, one more than the statement names, and its digest differs too.
    writeFile(dir / "launcher" / "Tarvine-Launcher-macos-update.statement.sig", key.signBase64(statement));
    writeFile(dir / "launcher" / "Tarvine-Launcher-macos-update", newExecutable + "x");
    EXPECT_FALSE(selfupdate::Apply({}, base, nullptr, apply));
    // The target was reset once, before both refused attempts, so this single read covers the two
    // of them.
    EXPECT_EQ(readFile(target), "old executable");
}

}  // namespace
