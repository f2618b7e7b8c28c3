// What checking the studio's signature costs a player.
//
//   bench_release
//
// 1. One release check (base64, one Ed25519 verification, the statement
//    parsed and compared), against `openssl speed ed25519`'s verifications per
//    second measured in the same run.
// 2. The whole install (StartDownload to "download:complete") of one build
//    from a loopback server, with release keys trusted and without, rounds
//    interleaved so both see the same machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "crypto/base64.hpp"
#include "crypto/ed25519.hpp"
#include "release/check_release.hpp"
#include "release/signing.hpp"
#include "release/trusted_keys.hpp"
#include "support/fake_dist_server.hpp"
#include "support/launcher_update_server.hpp"
#include "support/recording_context.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The vector is taken by value, so sorting leaves the caller's rounds in their order. It must not
// be empty. Nine values give index 4, the fifth smallest; an even count would give the upper of
// the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Verifications per second that the openssl command reports for Ed25519; 0 when unknown.
double opensslVerifiesPerSecond() {
    // Standard error is dropped because openssl writes its progress there; only the result table
    // on standard output is parsed.
    FILE* out = ::popen("openssl speed -seconds 2 ed25519 2>/dev/null", "r");
    if (!out) return 0;
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, out)) text += buffer;
    ::pclose(out);
    // "... EdDSA (Ed25519)   0.0000s   0.0001s  25000.0   9000.0": the last number is verify/s.
    std::smatch m;
    // The pattern skips three columns after the name and captures the fourth, which is 9000.0 in
    // the sample above. Output without such a row, as when openssl is not installed, gives 0, and
    // main() then prints zeros instead of dividing by it.
    if (!std::regex_search(text, m, std::regex(R"(\(Ed25519\)\s+\S+\s+\S+\s+\S+\s+([0-9.]+))"))) return 0;
    return std::stod(m[1]);
}

// The fixed seed gives the same bytes on every run, so runs can be compared. Each draw is cut to
// its low 8 bits. Noise hardly compresses, so the archive stays near its nominal size.
std::string noise(std::size_t n) {
    std::mt19937 gen(5);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

}  // namespace

int main() {
    const auto key = testing_support::Ed25519Key::generate();
    const std::vector<std::string> trusted = *release::parsePublicKeys(key.publicKeyBase64());

    // ---- 1: one check ---------------------------------------------------
    testing_support::TempDir scratch;
    testing_support::ZipBuilder zip;
    zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\necho bench\n", 0100755);
    zip.file("Tarvine.app/Contents/Resources/data.bin", noise(std::size_t(64) << 20));
    zip.write(scratch.path() / "build.zip");
    const std::string archive = testing_support::readFile(scratch.path() / "build.zip");
    const std::string sha = testing_support::sha256Hex(archive);

    release::Statement s{"macos", "9.0", sha, static_cast<std::int64_t>(archive.size()), "", release::sequenceNow()};
    const auto signedStatement = *release::signStatement(s, key.privateKeyPem());
    protocol::LatestInfo latest{"9.0", "macos", s.size, sha, "2026-01-01T00:00:00Z", "", signedStatement.statement,
                               signedStatement.signature};

    constexpr int kChecks = 4000;
    const auto begin = Clock::now();
    for (int i = 0; i < kChecks; ++i) {
        if (!release::checkRelease(latest, trusted, 0)) return std::fprintf(stderr, "check failed\n"), 1;
    }
    const double ours = std::chrono::duration<double>(Clock::now() - begin).count() / kChecks;
    // The verification alone (the key is decoded from its raw bytes each time,
    // as the check does), to tell it from the base64 and parsing around it.
    const std::string rawStatement = *crypto::decodeBase64(signedStatement.statement);
    const std::string rawSignature = *crypto::decodeBase64(signedStatement.signature);
    const auto verifyBegin = Clock::now();
    for (int i = 0; i < kChecks; ++i) {
        if (!crypto::verifyEd25519(trusted[0], rawStatement, rawSignature)) return std::fprintf(stderr, "verify failed\n"), 1;
    }
    const double verifyOnly = std::chrono::duration<double>(Clock::now() - verifyBegin).count() / kChecks;
    const double peer = opensslVerifiesPerSecond();
    std::printf("check: %.1f us per release check, %.1f us of it the verification; openssl speed: %.1f us per Ed25519 "
                "verify; ratio %.2f\n",
                ours * 1e6, verifyOnly * 1e6, peer > 0 ? 1e6 / peer : 0.0, peer > 0 ? ours * peer : 0.0);

    // ---- 2: install with and without keys -------------------------------
    testing_support::FakeDistServer server;
    server.serveArchive("9.0", archive);
    nlohmann::json data = {{"version", "9.0"}, {"platform", "macos"}, {"size", s.size}, {"sha256", sha},
                           {"uploaded_at", "2026-01-01T00:00:00Z"}, {"statement", signedStatement.statement},
                           {"signature", signedStatement.signature}};
    server.setLatestAnswer(200, nlohmann::json{{"status", "ok"}, {"data", data}}.dump());

    const fs::path home = scratch.path() / "home";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarvine-bench-bus", 1);
    const fs::path install = home / "Games/Tarvine";
    auto once = [&](bool keys) -> double {
        fs::remove_all(home);
        testing_support::writeFile(home / "Library/Application Support/Tarvine/launcher.json",
                                   nlohmann::json{{"dist_server_url", server.url()},
                                                  {"install_path", install.string()},
                                                  {"current_version", ""}}
                                       .dump());
        if (keys)
            ::setenv(release::kReleaseKeysVariable, key.publicKeyBase64().c_str(), 1);
        else
            ::unsetenv(release::kReleaseKeysVariable);
        testing_support::RecordingContext ctx;
        app::App service;
        service.startup(ctx);
        const auto start = Clock::now();
        if (!service.StartDownload()) return -1;
        if (!ctx.waitFor(std::vector<std::string>{"download:complete", "download:error"}, 1, std::chrono::minutes(5)))
            return -1;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return ctx.eventsNamed("download:complete").empty() ? -1 : seconds;
    };
    std::vector<double> with, without;
    for (int round = 0; round < 9; ++round) {
        for (bool keys : {round % 2 == 0, round % 2 != 0}) {
            const double t = once(keys);
            if (t < 0) return std::fprintf(stderr, "install failed (keys %d)\n", keys), 1;
            (keys ? with : without).push_back(t);
        }
    }
    std::printf("install of %.1f MiB: median %.3f s with keys, %.3f s without (%zu each; ratio %.3f); fastest %.3f s "
                "with, %.3f s without (ratio %.3f)\n",
                static_cast<double>(archive.size()) / (1 << 20), median(with), median(without), with.size(),
                median(with) / median(without), *std::min_element(with.begin(), with.end()),
                *std::min_element(without.begin(), without.end()),
                *std::min_element(with.begin(), with.end()) / *std::min_element(without.begin(), without.end()));
    return 0;
}
