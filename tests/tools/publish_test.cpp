// tarvine-publish against the reference server, as a build pipeline runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "platform/credential_store.hpp"
#include "progress_text.hpp"
#include "release/check_release.hpp"
#include "release/signing.hpp"
#include "release/trusted_keys.hpp"
#include "support/launcher_update_server.hpp"
#include "server_fixture.hpp"
#include "support/zip_builder.hpp"

namespace {

using namespace tools_test;
using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The child sees no credential store, so only the environment can give it a key.
const std::string kNoSessionBus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tarvine-test-bus";

// Runs the command with its key in the environment. An empty `key` still sets the variable, to an
// empty value, which the test for a missing key relies on. The unusable session bus keeps a key
// stored on the developer's machine from stepping in.
RunResult publish(std::vector<std::string> args, const std::string& key = kAdminKey) {
    std::vector<std::string> argv = {PUBLISH_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {kNoSessionBus};
    env.push_back("TARVINE_ADMIN_KEY=" + key);
    return runProgram(argv, {}, env);
}

// Members are built in order of declaration and destroyed in reverse, so `dir` exists before
// serverOptions(dir) is called and is removed only after the server has gone. Keep `dir` first.
class Publish : public ::testing::Test {
protected:
    Publish() : server(serverOptions(dir)) {}
    // Gives a null json for a status other than 200, so that a test can tell "nothing published"
    // with is_null().
    json latest(const std::string& platform) {
        const auto answer = get(server.dist() + "/api/v1/builds/latest?platform=" + platform);
        return answer.head.status == 200 ? json::parse(answer.body)["data"] : json();
    }
    TempDir dir;
    RunningServer server;
};

TEST_F(Publish, PublishesTheArchiveAndReportsProgressInPlainLines) {
    const std::string archive = sampleBytes(5 << 20, 71);
    writeFile(dir / "Build.zip", archive);
    const auto result = publish({"--server", server.dist(), "--platform", "macos", "--version", "1.4.2", (dir / "Build.zip").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    // Standard output holds the result alone; progress goes to the error stream, so a pipeline can
    // read one without filtering the other.
    EXPECT_EQ(result.out, "published 1.4.2 for macos\n");
    // Not a terminal: whole lines, no carriage returns, at most one per tenth of the way.
    EXPECT_THAT(result.err, HasSubstr("uploading 1.4.2 for macos: "));
    EXPECT_THAT(result.err, HasSubstr(" left\n"));
    EXPECT_EQ(result.err.find('\r'), std::string::npos);
    // Eleven is one line for each value of tenthOf(), 0 to 10.
    EXPECT_LE(std::count(result.err.begin(), result.err.end(), '\n'), 11);

    EXPECT_EQ(latest("macos")["version"], "1.4.2");
    EXPECT_EQ(latest("macos")["sha256"], sha256Hex(archive));
}

TEST_F(Publish, WithASignKeyTheBuildCarriesAStatementTheLauncherAccepts) {
    const auto studio = testing_support::Ed25519Key::generate();
    writeFile(dir / "release-key.pem", studio.privateKeyPem());
    const std::string archive = sampleBytes(300000, 72);
    writeFile(dir / "Build.zip", archive);
    const auto before = release::sequenceNow();
    const auto result = publish({"--server", server.dist(), "--platform", "macos", "--version", "2.0.1", "--sign-key",
                                 (dir / "release-key.pem").string(), (dir / "Build.zip").string()});
    ASSERT_EQ(result.status, 0) << result.err;

    const json data = latest("macos");
    protocol::LatestInfo offered;
    offered.Version = data["version"];
    offered.Platform = data["platform"];
    offered.Size = data["size"];
    offered.SHA256 = data["sha256"];
    offered.Statement = data.value("statement", "");
    offered.Signature = data.value("signature", "");
    const std::vector<std::string> keys = *release::parsePublicKeys(studio.publicKeyBase64());
    auto sequence = release::checkRelease(offered, keys, 0);
    ASSERT_TRUE(sequence) << sequence.error().message();
    EXPECT_GE(*sequence, before);
    EXPECT_LE(*sequence, release::sequenceNow());

    // A key file that is not a key: nothing is sent.
    writeFile(dir / "not-a-key.pem", "hello");
    const auto refused = publish({"--server", server.dist(), "--platform", "macos", "--version", "2.0.2", "--sign-key",
                                  (dir / "not-a-key.pem").string(), (dir / "Build.zip").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("cannot sign the release: cannot sign the release statement: the signing key is not a PEM private key"));
    EXPECT_EQ(latest("macos")["version"], "2.0.1");
}

TEST_F(Publish, JsonOutputIsOneObjectPerLine) {
    writeFile(dir / "Build.zip", sampleBytes(3 << 20, 72));
    // Here the platform and version use the --name=value spelling; the other tests pass the value
    // as an argument of its own.
    const auto result = publish({"--json", "--server", server.dist(), "--platform=linux", "--version=0.9", (dir / "Build.zip").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    // With --json the progress moves to standard output, and the error stream stays empty on
    // success.
    EXPECT_EQ(result.err, "");
    std::vector<json> events;
    std::istringstream lines(result.out);
    // json::parse throws on a line that is not one complete value, so the loop also checks that no
    // object is split over lines or shares one.
    for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
    // At least one progress event and the closing one. front() and back() below need a vector that
    // is not empty, hence the ASSERT.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), (json{{"event", "complete"}, {"version", "0.9"}, {"platform", "linux"}}));
    const json& first = events.front();
    EXPECT_EQ(first["event"], "progress");
    EXPECT_EQ(first["totalBytes"], 3 << 20);
    for (const char* key : {"bytesUploaded", "percent", "speed", "secondsLeft"}) EXPECT_TRUE(first.contains(key)) << key;
}

TEST_F(Publish, VersionFromTheArchive) {
    testing_support::ZipBuilder zip;
    zip.directory("Tarvine.app/");
    // The spaces and the newline around the version are deliberate: the output expected below has
    // them trimmed.
    zip.file("Tarvine.app/Contents/Resources/Version.txt", "  2.0.1-rc1\n");
    zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\n", 0755);
    zip.write(dir / "with-version.zip");
    testing_support::ZipBuilder bare;
    bare.file("readme.txt", "no version here");
    bare.write(dir / "without-version.zip");

    const auto found = publish({"--server", server.dist(), "--platform", "macos", "--version-from-zip", (dir / "with-version.zip").string()});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, "published 2.0.1-rc1 for macos\n");
    EXPECT_EQ(latest("macos")["version"], "2.0.1-rc1");

    // A platform the first half did not publish for, so the null answer below can be put down to
    // this run.
    const auto missing = publish({"--server", server.dist(), "--platform", "webgl", "--version-from-zip", (dir / "without-version.zip").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("no version found"));
    EXPECT_TRUE(latest("webgl").is_null());
}

TEST_F(Publish, FailsWithTheServersTextUnlessItAnswered200) {
    writeFile(dir / "Build.zip", sampleBytes(100000, 73));
    const std::string file = (dir / "Build.zip").string();
    const struct {
        std::vector<std::string> args;
        std::string key;
        const char* message;
    } cases[] = {
        {{"--platform", "macos", "--version", "1.0"}, "not the key", "upload failed with status 401: invalid admin key"},
        {{"--platform", "ios", "--version", "1.0"}, kAdminKey, "upload failed with status 400: platform must be one of windows, macos, linux, webgl"},
        {{"--platform", "macos", "--version", "1/0"}, kAdminKey, "upload failed with status 400: version must not contain \"/\" or \"\\\""},
    };
    // Each case runs twice, as text and with --json, and has to give the same message both ways.
    for (const auto& c : cases) {
        auto args = c.args;
        args.insert(args.begin(), {"--server", server.dist()});
        args.push_back(file);
        const auto text = publish(args, c.key);
        EXPECT_EQ(text.status, 1);
        EXPECT_THAT(text.err, HasSubstr(std::string("tarvine-publish: ") + c.message));
        // A failed run leaves standard output empty, so a script cannot mistake it for a published
        // build.
        EXPECT_EQ(text.out, "");

        args.insert(args.begin(), "--json");
        const auto machine = publish(args, c.key);
        EXPECT_EQ(machine.status, 1);
        // Cuts out the last line. The search starts at size() - 2 to step over the final newline:
        // in "a\nb\n" (size 4) it starts at index 2, finds the newline at 1, and substr(2) is
        // "b\n". With a single line rfind gives npos, and npos + 1 wraps to 0, which takes the
        // whole text.
        const std::string last = machine.out.substr(machine.out.rfind('\n', machine.out.size() - 2) + 1);
        EXPECT_EQ(json::parse(last), (json{{"event", "error"}, {"message", c.message}}));
    }
    EXPECT_TRUE(latest("macos").is_null());

    // Nothing is expected to listen on port 1, so the transfer fails before there is a status, and
    // the message names none.
    const auto unreachable = publish({"--server", "http://127.0.0.1:1/dist", "--platform", "macos", "--version", "1.0", file});
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_THAT(unreachable.err, HasSubstr("tarvine-publish: upload failed: "));
    const auto noFile = publish({"--server", server.dist(), "--platform", "macos", "--version", "1.0", file + ".missing"});
    EXPECT_EQ(noFile.status, 1);
    EXPECT_THAT(noFile.err, HasSubstr("failed to open file: "));
}

TEST_F(Publish, TakesTheKeyTheLauncherKeepsInTheCredentialStore) {
    // The launcher's own service name, but an account made from the process id, so the test
    // neither overwrites a real key nor collides with a parallel run.
    const platform::CredentialEntry entry{platform::defaultCredentialEntry().service,
                                          "tools-publish-" + std::to_string(::getpid())};
    auto store = platform::makeSystemStore(entry);
    if (!store || !store->set(kAdminKey)) GTEST_SKIP() << "no credential store in this session";
    writeFile(dir / "Build.zip", sampleBytes(10000, 75));
    // Calls runProgram() directly because publish() would cut off the session bus.
    // TARVINE_ADMIN_KEY is set but empty: that has to count as no key, or the store would not be
    // asked.
    const auto result = runProgram({PUBLISH_EXE, "--server", server.dist(), "--platform", "linux", "--version", "3.0",
                                    (dir / "Build.zip").string()},
                                   {}, {"TARVINE_ADMIN_KEY=", "TARVINE_CREDENTIAL_ACCOUNT=" + entry.account});
    // Erased before the checks, so that the key does not stay in the user's store however they
    // turn out.
    store->erase();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(latest("linux")["version"], "3.0");
}

// Status 2 marks a wrong command line, while the failures of the fixture's tests end with 1.
// Scripts can tell the two apart.
TEST(PublishCommandLine, UsageErrorsExitWith2) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--platform", "macos", "--version", "1", "a.zip"}, "--server URL is required"},
        {{"--server", "http://x", "--version", "1", "a.zip"}, "--platform PLATFORM is required"},
        {{"--server", "http://x", "--platform", "macos", "a.zip"}, "give --version VERSION or --version-from-zip"},
        {{"--server", "http://x", "--platform", "macos", "--version", "1", "--version-from-zip", "a.zip"}, "not both"},
        {{"--server", "http://x", "--platform", "macos", "--version", "1"}, "no archive given"},
        {{"--server", "http://x", "--platform", "macos", "--version", "1", "a.zip", "b.zip"}, "exactly one archive"},
        {{"--server", "http://x", "--platform", "macos", "--version", "1", "--verbose", "a.zip"}, "unknown option --verbose"},
        {{"--server", "http://x", "--platform", "macos", "--version"}, "--version needs a value"},
        {{"--server", "http://x", "--platform", "macos", "--version", "1", "--sign-key", "", "a.zip"}, "--sign-key needs a key file"},
    };
    for (const auto& c : cases) {
        const auto result = publish(c.args);
        EXPECT_EQ(result.status, 2) << c.message;
        EXPECT_THAT(result.err, HasSubstr(c.message));
    }
    // Here the options are complete and only the key is empty, which counts as a usage error too.
    const auto noKey = publish({"--server", "http://127.0.0.1:1/dist", "--platform", "macos", "--version", "1", "a.zip"}, "");
    EXPECT_EQ(noKey.status, 2);
    EXPECT_THAT(noKey.err, HasSubstr("no admin key"));
}

TEST(PublishCommandLine, InterruptCancelsTheUpload) {
    TempDir dir;
    // 64 MiB is meant to be far more than the socket buffers hold, so the command cannot finish
    // sending to a peer that does not read.
    writeFile(dir / "Build.zip", sampleBytes(64 << 20, 74));
    // A server that takes the connection and never reads: the upload stalls.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 from the zero initialisation, so bind() lets the kernel choose a free one
    // and getsockname() below reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // accept() is not called: the kernel completes connections from the backlog, so the command
    // connects and then waits.
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/dist";

    // The question whether the server resumes uploads goes unanswered until the query time limit.
    ChildProcess child({PUBLISH_EXE, "--json", "--server", url, "--platform", "macos", "--version", "1", (dir / "Build.zip").string()},
                       {}, {kNoSessionBus, std::string("TARVINE_ADMIN_KEY=") + kAdminKey, "TARVINE_TEST_QUERY_LIMIT_MS=1000"});
    // The first progress line shows that the upload has begun. A signal sent earlier could hit the
    // command before it handles interrupts.
    const auto first = child.readLine();
    ASSERT_TRUE(first) << child.errors();
    EXPECT_EQ(json::parse(*first)["event"], "progress");
    child.signal(SIGINT);
    // 130 is 128 plus 2, the number of SIGINT, as shells report a command ended by it.
    EXPECT_EQ(child.wait(), 130);
    const std::string out = child.output();
    const std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
    EXPECT_EQ(json::parse(last), (json{{"event", "error"}, {"message", "upload failed: context canceled"}}));
    ::close(listener);
}

TEST(PublishProgressText, FormatsSizesSpeedsAndTimeLeft) {
    EXPECT_EQ(publish::byteText(512), "512 B");
    EXPECT_EQ(publish::byteText(1536), "1.50 KiB");
    EXPECT_EQ(publish::byteText(12.5 * 1024 * 1024), "12.5 MiB");
    EXPECT_EQ(publish::byteText(2.0 * 1024 * 1024 * 1024), "2.00 GiB");

    EXPECT_EQ(publish::durationText(6.2), "0:07");
    EXPECT_EQ(publish::durationText(750), "12:30");
    EXPECT_EQ(publish::durationText(3723), "1:02:03");
    EXPECT_EQ(publish::durationText(-1), std::nullopt);

    EXPECT_EQ(publish::secondsLeft(0, 1000, 0), std::nullopt);  // no speed measured yet
    EXPECT_EQ(publish::secondsLeft(500, 1000, 100), 5.0);
    EXPECT_EQ(publish::progressLine(0, 1000, 0, 0), "  0.0%  0 B of 1000 B  0 B/s  --:-- left");

    EXPECT_EQ(publish::countText(0), "0");
    EXPECT_EQ(publish::countText(999), "999");
    EXPECT_EQ(publish::countText(8201), "8,201");
    EXPECT_EQ(publish::countText(1234567), "1,234,567");
    EXPECT_EQ(publish::chunkPlanLine(8201, 12, 128 << 20, 196608, 1069547),
              "12 of 8,201 chunks new (192.0 KiB of 128.0 MiB), a pack of 1.02 MiB to upload");
    EXPECT_EQ(publish::chunkPlanLine(8201, 0, 128 << 20, 0, 0), "0 of 8,201 chunks new (0 B of 128.0 MiB), nothing to upload");

    EXPECT_EQ(publish::tenthOf(0), 0);
    EXPECT_EQ(publish::tenthOf(9.99), 0);
    EXPECT_EQ(publish::tenthOf(10), 1);
    EXPECT_EQ(publish::tenthOf(99.9), 9);
    EXPECT_EQ(publish::tenthOf(100), 10);
}

}  // namespace
