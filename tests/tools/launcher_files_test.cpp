// The launcher update server's requests, served from --launcher-dir.
#include <gtest/gtest.h>

#include "server_fixture.hpp"

namespace {

using namespace tools_test;
namespace fs = std::filesystem;

TEST(LauncherFiles, ServesTheVersionDocumentTheExecutableAndItsSignature) {
    TempDir dir;
    fs::create_directories(dir / "launcher");
    const std::string executable = sampleBytes(3 << 20, 51);
    writeFile(dir / "launcher" / "launcher-version.json", "{\"version\": 28}\n");
    writeFile(dir / "launcher" / "Tarvine-Launcher-macos-update", executable);
    writeFile(dir / "launcher" / "Tarvine-Launcher-macos-update.sig", "c2lnbmF0dXJl\n");
    writeFile(dir / "launcher" / "Tarvine-Launcher-macos-update.statement", "tarvine-launcher-update 1\n");
    writeFile(dir / "launcher" / "Tarvine-Launcher-macos-update.statement.sig", "c3RhdGVtZW50\n");
    // This file really exists in the served directory, so the 404 expected for it below shows that
    // names are selected and that being present is not enough.
    writeFile(dir / "launcher" / "secret.txt", "not published");
    auto options = serverOptions(dir);
    // The directory is handed over before the server starts; its files may still change while the
    // server runs, as the end of the test does.
    options.launcherDir = dir / "launcher";
    RunningServer server(options);
    const std::string base = server.address() + "/launcher";

    const auto version = get(base + "/launcher-version.json");
    EXPECT_EQ(version.head.status, 200);
    EXPECT_EQ(version.body, "{\"version\": 28}\n");
    EXPECT_EQ(*version.head.header("content-type"), "application/json");

    const auto update = get(base + "/Tarvine-Launcher-macos-update");
    EXPECT_EQ(update.head.status, 200);
    // The body is compared inside EXPECT_TRUE so that a mismatch does not print 3 MiB of binary
    // data.
    EXPECT_TRUE(update.body == executable);
    // The declared length drives the launcher's percentage.
    EXPECT_EQ(*update.head.header("content-length"), std::to_string(executable.size()));

    // The signature and statement files must come back byte for byte, including the final newline.
    EXPECT_EQ(get(base + "/Tarvine-Launcher-macos-update.sig").body, "c2lnbmF0dXJl\n");
    EXPECT_EQ(get(base + "/Tarvine-Launcher-macos-update.statement").body, "tarvine-launcher-update 1\n");
    EXPECT_EQ(get(base + "/Tarvine-Launcher-macos-update.statement.sig").body, "c3RhdGVtZW50\n");
    // Four ways to ask for something unpublished: an existing file by its plain name, the same
    // file by a path that leaves the directory and enters it again, the directory itself, and a
    // published name with a slash added.
    for (const char* other : {"/secret.txt", "/../launcher/secret.txt", "/", "/launcher-version.json/"}) {
        EXPECT_EQ(get(base + other).head.status, 404) << other;
    }

    // A new release is picked up without a restart, and a withdrawn one is gone.
    writeFile(dir / "launcher" / "launcher-version.json", "{\"version\": 29}\n");
    EXPECT_EQ(get(base + "/launcher-version.json").body, "{\"version\": 29}\n");
    // Only the signature is removed, and the very next request for it must answer 404.
    fs::remove(dir / "launcher" / "Tarvine-Launcher-macos-update.sig");
    EXPECT_EQ(get(base + "/Tarvine-Launcher-macos-update.sig").head.status, 404);
}

// The options are used as serverOptions returns them, with no launcher directory set. The name
// requested is one the server does publish when it has a directory, so the 404 comes from the
// missing setting.
TEST(LauncherFiles, WithoutALauncherDirectoryNothingIsServed) {
    TempDir dir;
    RunningServer server(serverOptions(dir));
    EXPECT_EQ(get(server.address() + "/launcher/launcher-version.json").head.status, 404);
}

}  // namespace
