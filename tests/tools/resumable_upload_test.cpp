// Resumable uploads of the reference server, as any client of the protocol
// speaks it, and the launcher's engines finishing transfers through a proxy
// that cuts, stalls, resets, refuses and drips.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "config/shared_config.hpp"
#include "net/retry.hpp"
#include "net/time_limits.hpp"
#include "release/signing.hpp"
#include "server_fixture.hpp"
#include "support/fault_proxy.hpp"
#include "support/launcher_update_server.hpp"
#include "support/raw_client.hpp"
#include "support/zip_builder.hpp"
#include "updater/updater.hpp"
#include "uploader/resumable_upload.hpp"
#include "uploader/uploader.hpp"

namespace {

using namespace tools_test;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FaultProxy;
namespace fs = std::filesystem;

// The address uploads are created at. The address of each upload begins with it, which create()
// checks.
constexpr const char* kCollection = "/dist/api/v1/builds/uploads";

// Four characters for every three bytes begun: 5 bytes give 4 * ((5 + 2) / 3) = 8. EVP_EncodeBlock
// also writes a terminating NUL, which lands on the string's own terminator, so no extra room is
// needed.
std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    return out;
}

// The 32 raw bytes, for Upload-Checksum, which carries them in base64. The sha256 entry of the
// metadata takes the hexadecimal text of sha256Hex() instead.
std::string sha256Raw(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// One exchange with the server, as a plain client of the protocol sends it.
net::BufferedResponse exchange(const std::string& method, const std::string& url, Headers headers,
                               const std::string* body = nullptr) {
    net::Request request;
    request.method = method;
    request.url = url;
    request.headers = std::move(headers);
    // Static, so that the empty body outlives the call that hands it to bodyFrom().
    static const std::string nothing;
    if (body || method == "POST") {
        // A POST without a body still says so: a server would wait for one otherwise.
        request.body = bodyFrom(body ? *body : nothing);
        request.bodySize = static_cast<std::int64_t>(body ? body->size() : 0);
    }
    request.timeLimit = std::chrono::seconds(20);
    auto answer = net::fetch(request);
    // A transfer that fails is recorded here and answered with an empty response, so the caller's
    // own checks still run and do not dereference a missing answer.
    EXPECT_TRUE(answer.has_value()) << method << " " << url << ": " << answer.error().message();
    return answer ? *answer : net::BufferedResponse{};
}

// The headers the protocol and the server ask for, followed by those of the caller. `key` can be
// replaced to test a refusal; leaving out Tus-Resumable takes a header list written by hand.
Headers tus(Headers more = {}, const std::string& key = kAdminKey) {
    Headers h = {{"Tus-Resumable", "1.0.0"}, {"X-Admin-Key", key}};
    h.insert(h.end(), more.begin(), more.end());
    return h;
}

std::string header(const net::BufferedResponse& r, const std::string& name) {
    const std::string* v = r.head.header(name);
    return v ? *v : "<none>";
}

// Speaks the protocol to the server directly, without the launcher's uploader in between except in
// the discovery test. `dir` comes first so that it exists before the server and outlives it.
class ResumableServer : public ::testing::Test {
protected:
    ResumableServer() : server(serverOptions(dir)) {}

    // Creates an upload of `size` bytes and returns its address.
    std::string create(std::int64_t size, const std::string& version = "2.0", const std::string& platform = "macos",
                       std::optional<std::string> sha = std::nullopt, const std::string& moreMetadata = "") {
        const auto r = tryCreate(size, version, platform, sha, moreMetadata);
        EXPECT_EQ(r.head.status, 201) << r.body;
        const std::string location = header(r, "location");
        EXPECT_TRUE(location.starts_with(std::string(kCollection) + "/")) << location;
        // The server answers with a path and no host, so its address is put in front.
        return server.address() + location;
    }
    // Returns the answer whatever its status, for tests that expect a refusal; create() builds on
    // it and insists on 201. The metadata is a comma-separated list of names, each with a base64
    // value, so `moreMetadata` has to begin with a comma.
    net::BufferedResponse tryCreate(std::int64_t size, const std::string& version, const std::string& platform,
                                    std::optional<std::string> sha, const std::string& moreMetadata) {
        std::string metadata = "version " + base64(version) + ",platform " + base64(platform) + ",filename " +
                               base64("Build.zip");
        if (sha) metadata += ",sha256 " + base64(*sha);
        metadata += moreMetadata;
        return exchange("POST", server.address() + kCollection,
                        tus({{"Upload-Length", std::to_string(size)}, {"Upload-Metadata", metadata}}));
    }
    // Sends `bytes` as one piece that claims to start at `offset`. The offset is not checked here,
    // so a test can send a wrong one on purpose.
    net::BufferedResponse patch(const std::string& url, std::int64_t offset, const std::string& bytes,
                                Headers more = {}) {
        Headers h = tus({{"Upload-Offset", std::to_string(offset)}, {"Content-Type", "application/offset+octet-stream"}});
        h.insert(h.end(), more.begin(), more.end());
        return exchange("PATCH", url, h, &bytes);
    }
    std::string offsetOf(const std::string& url) { return header(exchange("HEAD", url, tus()), "upload-offset"); }
    // Asks for the build on offer; null json when there is none.
    json latest(const std::string& platform) {
        const auto answer = get(server.dist() + "/api/v1/builds/latest?platform=" + platform);
        return answer.head.status == 200 ? json::parse(answer.body)["data"] : json();
    }

    TempDir dir;
    RunningServer server;
};

TEST_F(ResumableServer, DiscoveryNamesVersionExtensionsAndLimit) {
    // Sent without a key and without Tus-Resumable: a client has to be able to ask before it knows
    // what the server speaks.
    const auto r = exchange("OPTIONS", server.address() + kCollection, {});
    EXPECT_EQ(r.head.status, 204);
    EXPECT_EQ(header(r, "tus-version"), "1.0.0");
    EXPECT_EQ(header(r, "tus-resumable"), "1.0.0");
    EXPECT_EQ(header(r, "tus-extension"), "creation,termination,checksum");
    EXPECT_EQ(header(r, "tus-checksum-algorithm"), "sha256");
    // Compared with the options the server was started with, so a changed default does not break
    // the test.
    EXPECT_EQ(header(r, "tus-max-size"), std::to_string(serverOptions(dir).maxUploadBytes));
    // The launcher's own check has to say yes to the collection and no to the address for uploads
    // in a single request, where it has to fall back.
    EXPECT_TRUE(uploader::serverResumes(server.address() + kCollection, {}));
    EXPECT_FALSE(uploader::serverResumes(server.address() + "/dist/api/v1/builds/upload", {}));
}

TEST_F(ResumableServer, CreationIsRefusedBeforeAnyByteIsSent) {
    const std::string good = "version " + base64("2.0") + ",platform " + base64("macos");
    struct Case {
        Headers headers;
        int status;
        std::string bodyPart;
    };
    // The 413 row asks for 17179869185 bytes, one more than 16 GiB. `bodyPart` is looked for
    // inside the answer's text; the empty one matches whatever the server says, so that row checks
    // the status alone.
    const Case cases[] = {
        {tus({{"Upload-Length", "10"}, {"Upload-Metadata", good}}, "wrong key"), 401, "invalid admin key"},
        {{{"X-Admin-Key", kAdminKey}, {"Upload-Length", "10"}, {"Upload-Metadata", good}}, 412, "Tus-Resumable"},
        {tus({{"Upload-Metadata", good}}), 400, "Upload-Length"},
        {tus({{"Upload-Length", "-1"}, {"Upload-Metadata", good}}), 400, "Upload-Length"},
        {tus({{"Upload-Length", std::to_string((std::uint64_t{16} << 30) + 1)}, {"Upload-Metadata", good}}), 413,
         "limit"},
        {tus({{"Upload-Length", "10"}, {"Upload-Metadata", "version !!!"}}), 400, "malformed"},
        {tus({{"Upload-Length", "10"}, {"Upload-Metadata", "platform " + base64("macos")}}), 400, "version"},
        {tus({{"Upload-Length", "10"}, {"Upload-Metadata", "version " + base64("2.0")}}), 400, "platform"},
        {tus({{"Upload-Length", "10"}, {"Upload-Metadata", "version " + base64("2.0") + ",platform " + base64("amiga")}}),
         400, "platform must be one of"},
        {tus({{"Upload-Length", "10"}, {"Upload-Metadata", "version " + base64("a/b") + ",platform " + base64("macos")}}),
         400, ""},
        {tus({{"Upload-Length", "10"}, {"Upload-Metadata", good + ",sha256 " + base64("not hex")}}), 400, "sha256"},
    };
    for (const auto& c : cases) {
        const auto r = exchange("POST", server.address() + kCollection, c.headers);
        EXPECT_EQ(r.head.status, c.status) << r.body;
        EXPECT_THAT(r.body, ::testing::HasSubstr(c.bodyPart));
    }
}

TEST_F(ResumableServer, PiecesArriveInOrderAndTheLastOnePublishes) {
    // 300000 bytes, taken in pieces of 100000, 50000 and 150000 with refused ones in between.
    const std::string archive = sampleBytes(300000, 5);
    const std::string url = create(static_cast<std::int64_t>(archive.size()), "2.0", "linux", sha256Hex(archive));
    EXPECT_EQ(offsetOf(url), "0");

    auto r = patch(url, 0, archive.substr(0, 100000));
    EXPECT_EQ(r.head.status, 204) << r.body;
    EXPECT_EQ(header(r, "upload-offset"), "100000");
    EXPECT_EQ(offsetOf(url), "100000");
    // An upload that is not complete is not offered to launchers.
    EXPECT_TRUE(latest("linux").is_null());

    struct Refusal {
        std::int64_t offset;
        std::string bytes;
        Headers more;
        int status;
    };
    // The rows run in order against one upload that stands at 100000. The last three send that
    // offset, so they would get 409 instead of the expected status if an earlier refusal had moved
    // it.
    const Refusal refusals[] = {
        {0, "x", {}, 409},                 // not where the upload is
        {150000, "x", {}, 409},
        {100000, archive.substr(100000, 10), {{"Upload-Checksum", "sha256 " + base64(sha256Raw("other"))}}, 460},
        {100000, archive.substr(100000, 10), {{"Upload-Checksum", "md5 AAAA"}}, 400},
        {100000, archive.substr(100000) + "extra", {}, 400},  // past Upload-Length
    };
    for (const auto& c : refusals) {
        r = patch(url, c.offset, c.bytes, c.more);
        EXPECT_EQ(r.head.status, c.status) << c.offset << " " << r.body;
        // Refused while its body is on its way, a piece still hears the protocol and where the upload is.
        EXPECT_EQ(header(r, "tus-resumable"), "1.0.0") << c.offset;
        // With the offset in the 409 answer a client can go on from there without a HEAD request
        // first.
        if (c.status == 409) EXPECT_EQ(header(r, "upload-offset"), "100000") << c.offset;
    }
    // A refused piece leaves nothing behind.
    EXPECT_EQ(offsetOf(url), "100000");
    // The offset is right here, so the content type is what gets it refused.
    r = exchange("PATCH", url, tus({{"Upload-Offset", "100000"}, {"Content-Type", "application/octet-stream"}}));
    EXPECT_EQ(r.head.status, 415);

    // A checksum that matches is taken.
    r = patch(url, 100000, archive.substr(100000, 50000),
              {{"Upload-Checksum", "sha256 " + base64(sha256Raw(archive.substr(100000, 50000)))}});
    EXPECT_EQ(r.head.status, 204) << r.body;
    EXPECT_EQ(header(r, "upload-offset"), "150000");

    r = patch(url, 150000, archive.substr(150000));
    EXPECT_EQ(r.head.status, 204) << r.body;
    EXPECT_EQ(header(r, "upload-offset"), std::to_string(archive.size()));
    EXPECT_EQ(latest("linux")["version"], "2.0");
    EXPECT_EQ(latest("linux")["sha256"], sha256Hex(archive));
    // Asking again after the last byte (its answer lost) confirms it.
    r = patch(url, static_cast<std::int64_t>(archive.size()), "");
    EXPECT_EQ(r.head.status, 204);
}

// The digest is promised at creation and can only be checked once the 5000 bytes are in, so the
// refusal comes with the last piece. The answer names the digest measured, and the upload is
// dropped: the HEAD gives 404, and a client has to create a new one.
TEST_F(ResumableServer, ADigestThatDiffersIsNeverPublished) {
    const std::string archive = sampleBytes(5000, 6);
    const std::string url = create(5000, "3.0", "windows", sha256Hex("something else"));
    const auto r = patch(url, 0, archive);
    EXPECT_EQ(r.head.status, 460);
    EXPECT_THAT(r.body, ::testing::HasSubstr(sha256Hex(archive)));
    EXPECT_TRUE(latest("windows").is_null());
    EXPECT_EQ(exchange("HEAD", url, tus()).head.status, 404);
}

// A signed release's statement rides in the metadata. The server holds no
// key; it refuses a statement made for another build, before the transfer
// when the metadata names the digest, after the last byte otherwise.
TEST_F(ResumableServer, ASignedReleaseKeepsItsStatementAndAMismatchIsNeverPublished) {
    const auto studio = testing_support::Ed25519Key::generate();
    const std::string archive = sampleBytes(20000, 23);
    const std::string sha = sha256Hex(archive);
    // Signs a statement with the given version, digest and size, so that a row below can differ
    // from the upload in just one of them. Platform and sequence stay fixed.
    auto signedFor = [&](std::string version, std::string digest, std::int64_t size) {
        return *release::signStatement(release::Statement{"macos", std::move(version), std::move(digest), size, "", 42},
                                       studio.privateKeyPem());
    };
    // Builds the tail for `moreMetadata`, hence the leading commas. Either part can be left out,
    // to send a statement without its signature.
    auto carrying = [](const std::optional<std::string>& statement, const std::optional<std::string>& signature) {
        std::string more;
        if (statement) more += ",statement " + base64(*statement);
        if (signature) more += ",signature " + base64(*signature);
        return more;
    };
    const auto good = signedFor("2.0", sha, 20000);

    // The first three rows pair a changed statement with the signature of the good one. The
    // expected reasons name the field that differs, since the server compares fields and does not
    // verify signatures.
    const struct {
        const char* what;
        std::string metadata;
        const char* reason;
    } refused[] = {
        {"statement for another version", carrying(signedFor("2.1", sha, 20000).statement, good.signature),
         "the statement names version 2.1, the upload has 2.0"},
        {"statement for other bytes", carrying(signedFor("2.0", sha256Hex("other"), 20000).statement, good.signature),
         "the statement names sha256 "},
        {"statement for another size", carrying(signedFor("2.0", sha, 19999).statement, good.signature),
         "the statement names size 19999, the upload has 20000"},
        {"statement without signature", carrying(good.statement, std::nullopt),
         "a statement and its signature are sent together"},
    };
    for (const auto& c : refused) {
        // Adds the row's name to failures inside the loop, which would otherwise all point at the
        // same lines.
        SCOPED_TRACE(c.what);
        const auto r = tryCreate(20000, "2.0", "macos", sha, c.metadata);
        EXPECT_EQ(r.head.status, 400);
        EXPECT_THAT(r.body, ::testing::HasSubstr(c.reason));
    }

    // Without a digest in the metadata, the bytes are measured against the statement when they are all in.
    const std::string other = sampleBytes(20000, 24);
    // Creation succeeds because nothing sent so far contradicts the statement. `other` has the
    // same 20000 bytes in length, so only the digest can give it away.
    std::string url = create(20000, "2.0", "macos", std::nullopt, carrying(good.statement, good.signature));
    auto r = patch(url, 0, other);
    // 400 and not 460: the client declared no digest that could differ, it is the statement that
    // does not fit. The upload is dropped all the same.
    EXPECT_EQ(r.head.status, 400);
    EXPECT_THAT(r.body, ::testing::HasSubstr("the statement names sha256 "));
    EXPECT_TRUE(latest("macos").is_null());
    EXPECT_EQ(exchange("HEAD", url, tus()).head.status, 404);

    // The right bytes in two pieces publish the build with its statement as sent.
    url = create(20000, "2.0", "macos", sha, carrying(good.statement, good.signature));
    EXPECT_EQ(patch(url, 0, archive.substr(0, 7000)).head.status, 204);
    EXPECT_EQ(patch(url, 7000, archive.substr(7000)).head.status, 204);
    const json data = latest("macos");
    EXPECT_EQ(data["sha256"], sha);
    // Compared as text, because a signature holds only for the statement exactly as it was signed.
    EXPECT_EQ(data["statement"], good.statement);
    EXPECT_EQ(data["signature"], good.signature);
}

// A piece with a checksum goes to disk as it arrives, so one that is refused
// or cut must be taken back from the file and from the upload's running
// digest alike: the build that is finally published is exactly the bytes that
// were taken. The pieces are larger than the server's write buffer, so what
// is taken back has reached the file.
TEST_F(ResumableServer, APieceWithAChecksumIsTakenWholeOrNotAtAll) {
    // 9 MiB, sent as three pieces of 3 MiB.
    const std::string archive = sampleBytes(9u << 20, 7);
    const std::string url = create(static_cast<std::int64_t>(archive.size()), "4.0", "webgl", sha256Hex(archive));
    const std::string first = archive.substr(0, 3u << 20), second = archive.substr(3u << 20, 3u << 20);
    auto checksum = [](const std::string& bytes) { return Headers{{"Upload-Checksum", "sha256 " + base64(sha256Raw(bytes))}}; };
    ASSERT_EQ(patch(url, 0, first, checksum(first)).head.status, 204);

    // Refused at its end: the offset stays where the piece began.
    std::string wrong = second;
    // Flips one bit in the middle of the piece and sends it with the checksum of the unchanged
    // bytes, so the difference shows only when the whole piece has been read.
    wrong[wrong.size() / 2] ^= 1;
    auto r = patch(url, 3u << 20, wrong, checksum(second));
    EXPECT_EQ(r.head.status, 460) << r.body;
    EXPECT_EQ(offsetOf(url), std::to_string(3u << 20));

    // Cut part-way: the client goes after sending two thirds of it.
    {
        // A raw connection is needed because exchange() sends whole bodies only. The port is the
        // number after the last colon of the address.
        testing_support::RawClient cut(std::stoi(server.address().substr(server.address().rfind(':') + 1)));
        const std::string path = url.substr(server.address().size());
        // Content-Length promises 3 MiB but 2 MiB follow. Leaving the block destroys the client,
        // so the server sees the connection end inside the piece.
        ASSERT_TRUE(cut.send("PATCH " + path + " HTTP/1.1\r\nHost: x\r\nTus-Resumable: 1.0.0\r\nX-Admin-Key: " + kAdminKey +
                             "\r\nUpload-Offset: " + std::to_string(3u << 20) +
                             "\r\nContent-Type: application/offset+octet-stream\r\nUpload-Checksum: " +
                             checksum(second)[0].second + "\r\nContent-Length: " + std::to_string(second.size()) +
                             "\r\n\r\n" + second.substr(0, 2u << 20)));
    }
    EXPECT_EQ(offsetOf(url), std::to_string(3u << 20));

    // The same piece whole, then the rest without a checksum: published with
    // the right digest. Until the server has seen the cut piece go, the upload
    // is still receiving it (409), as any client of the protocol is told.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The comma expression sleeps and then yields true; it is reached only after a 409 within the
    // time limit. Another status ends the loop at once, and after 60 seconds the last 409 falls
    // through to the check below and fails it.
    do {
        r = patch(url, 3u << 20, second, checksum(second));
    } while (r.head.status == 409 && std::chrono::steady_clock::now() < deadline &&
             (std::this_thread::sleep_for(50ms), true));
    EXPECT_EQ(r.head.status, 204) << r.body;
    r = patch(url, 6u << 20, archive.substr(6u << 20));
    EXPECT_EQ(r.head.status, 204) << r.body;
    // The digest covers all three pieces, so a byte left over from the refused or the cut attempt
    // would show here, and the download below shows the same for the stored file.
    EXPECT_EQ(latest("webgl")["sha256"], sha256Hex(archive));
    EXPECT_EQ(get(server.dist() + "/api/v1/builds/download/4.0/webgl").body, archive);
}

TEST_F(ResumableServer, TerminationAndTheKeyOnEveryRequest) {
    const std::string url = create(1000);
    EXPECT_EQ(exchange("HEAD", url, tus({}, "wrong")).head.status, 401);
    EXPECT_EQ(exchange("DELETE", url, tus({}, "wrong")).head.status, 401);
    std::string piece = "abc";
    // Written out because patch() sends the right key. The body is a named string since exchange()
    // takes a pointer to it.
    EXPECT_EQ(exchange("PATCH", url, tus({{"Upload-Offset", "0"}, {"Content-Type", "application/offset+octet-stream"}}, "wrong"),
                       &piece)
                  .head.status,
              401);
    // The 204 also proves that the DELETE with the wrong key above removed nothing. After this one
    // the address is gone for HEAD and PATCH alike.
    EXPECT_EQ(exchange("DELETE", url, tus()).head.status, 204);
    EXPECT_EQ(exchange("HEAD", url, tus()).head.status, 404);
    EXPECT_EQ(patch(url, 0, "abc").head.status, 404);
}

// ---- the launcher's engines through a misbehaving network ---------------------

class ThroughFaults : public ::testing::Test {
protected:
    // The retry schedule and the time limits belong to the whole process, not to one engine, so
    // they are set before a test creates its engine. They are short to let a stalled transfer be
    // given up after 700 ms and tried again soon. The proxy is declared after the server because
    // it needs the server's port.
    ThroughFaults() : server(serverOptions(dir)), proxy("127.0.0.1", portOf(server.address())) {
        net::setRetrySchedule(net::RetrySchedule{{100ms}, 20s});
        net::TimeLimits limits;
        limits.stall = 700ms;
        net::setTimeLimits(limits);
    }
    // Puts the defaults back, or tests that run later in this process would inherit the short
    // limits.
    ~ThroughFaults() override {
        net::setRetrySchedule(net::RetrySchedule{});
        net::setTimeLimits(net::TimeLimits{});
    }
    static int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

    // Points the engine at the proxy, so its requests meet the queued faults and are counted. An
    // upload needs no install path, hence the default.
    std::shared_ptr<config::SharedConfig> settings(const std::string& installPath = {}) {
        config::LauncherConfig c;
        c.DistServerURL = proxy.url() + "/dist";
        c.AdminKey = kAdminKey;
        c.InstallPath = installPath;
        return std::make_shared<config::SharedConfig>(c);
    }
    // Asks the server directly: through the proxy the question could use up a fault and would add
    // to the byte counts.
    json latest(const std::string& platform) {
        const auto answer = get(server.dist() + "/api/v1/builds/latest?platform=" + platform);
        return answer.head.status == 200 ? json::parse(answer.body)["data"] : json();
    }
    // Writes a small application archive and returns its bytes. The data file is stored, not
    // compressed, so the archive is at least `dataBytes` long and a fault at a fraction of its
    // size falls inside the transfer. `label` can be read back from version.txt after installing,
    // and `seed` decides the content of the data.
    std::string buildArchive(const std::string& label, std::size_t dataBytes, unsigned seed) {
        testing_support::ZipBuilder zip;
        zip.directory("Tarvine.app/");
        zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", "#!/bin/sh\necho " + label + "\n", 0100755);
        zip.file("Tarvine.app/Contents/Resources/data.bin", sampleBytes(dataBytes, seed), testing_support::ZipMethod::Store);
        zip.file("version.txt", label);
        zip.write(dir / ("build-" + label + ".zip"));
        return readFile(dir / ("build-" + label + ".zip"));
    }

    TempDir dir;
    RunningServer server;
    FaultProxy proxy;
};

// One row of the fault tables below: a name for the messages and the fault to queue.
struct Fault {
    const char* name;
    FaultProxy::Fault fault;
    // Besides the file, what may be sent twice: a reset throws away what
    // waited unread in the receiver's socket buffer.
    std::size_t inFlight = 0;
};

TEST_F(ThroughFaults, UploadsFinishWithoutAnyCall) {
    const std::size_t size = 3 << 20;
    const std::string archive = sampleBytes(size, 90);
    writeFile(dir / "Build.zip", archive);
    using D = FaultProxy::Direction;
    // Restricted to PATCH, so that creating the upload gets through and the fault meets the bytes
    // themselves. The last row hits the POST that creates it.
    const Fault faults[] = {
        {"cut", FaultProxy::Fault::cutAfter(size / 3, D::ToServer).onlyFor("PATCH")},
        {"reset", FaultProxy::Fault::resetAfter(size / 2, D::ToServer).onlyFor("PATCH")},
        {"stall", FaultProxy::Fault::stallAfter(size / 4, D::ToServer).onlyFor("PATCH")},
        {"503", FaultProxy::Fault::answer(503).onlyFor("PATCH")},
        {"503 with Retry-After", FaultProxy::Fault::answer(503, 1).onlyFor("PATCH")},
        {"429 with Retry-After", FaultProxy::Fault::answer(429, 0).onlyFor("POST")},
    };
    int version = 0;
    for (const auto& f : faults) {
        // One fault per round. The check that none is pending afterwards proves that it struck;
        // without it a round could pass on an undisturbed transfer.
        proxy.queue(f.fault);
        const std::uint64_t before = proxy.bytesToServer();
        uploader::Uploader engine(settings(), nullptr);
        // A new version each round, so that latest() cannot be satisfied by the build of the round
        // before.
        const std::string v = "5." + std::to_string(version++);
        auto result = engine.Upload({}, "macos", (dir / "Build.zip").string(), v);
        ASSERT_TRUE(result.has_value()) << f.name << ": " << result.error().message();
        EXPECT_EQ(proxy.pending(), 0u) << f.name;
        EXPECT_EQ(latest("macos")["version"], v) << f.name;
        EXPECT_EQ(latest("macos")["sha256"], sha256Hex(archive)) << f.name;
        // Only the bytes in flight at the fault are sent twice.
        const std::uint64_t sent = proxy.bytesToServer() - before;
        std::cout << "[ measure ] upload through \"" << f.name << "\": " << sent << " bytes for " << size << "\n";
        // The slack is a tenth: 3145728 + 314572 bytes. Starting over after the cut at one third
        // would take about 4194304 and fail, so this is what proves that the upload was resumed.
        EXPECT_LT(sent, size + size / 10 + f.inFlight) << f.name;
    }
}

TEST_F(ThroughFaults, DownloadsFinishWithoutAnyCall) {
    const std::string archive = buildArchive("7.0", 3 << 20, 91);
    // Published straight to the server, so the proxy counts nothing and no fault is spent on it.
    auto published = postUpload(server.dist(), kAdminKey, multipartBody(buildForm("7.0", "macos", archive)));
    ASSERT_TRUE(published && published->head.status == 200);
    const std::size_t size = archive.size();
    using D = FaultProxy::Direction;
    // The reset row allows half the size on top, because what the receiver had not yet read is
    // lost and has to be sent again.
    const Fault faults[] = {
        {"cut", FaultProxy::Fault::cutAfter(size / 3, D::ToClient).onlyFor("/download/")},
        {"reset", FaultProxy::Fault::resetAfter(size / 2, D::ToClient).onlyFor("/download/"), size / 2},
        {"stall", FaultProxy::Fault::stallAfter(size / 4, D::ToClient).onlyFor("/download/")},
        {"503", FaultProxy::Fault::answer(503).onlyFor("/download/")},
        {"503 with Retry-After", FaultProxy::Fault::answer(503, 1).onlyFor("/download/")},
        {"slow drip", FaultProxy::Fault::drip(4 << 20).onlyFor("/download/")},
    };
    int n = 0;
    for (const auto& f : faults) {
        // An empty directory each round, so that no partial file or installed build of an earlier
        // round can help.
        const fs::path install = dir / ("install-" + std::to_string(n++));
        proxy.queue(f.fault);
        updater::Updater engine(settings(install.string()), nullptr);
        auto latestBuild = engine.CheckLatest();
        // The result can be an error, or a success without a build. Both layers are checked
        // because the call to Download() dereferences twice.
        ASSERT_TRUE(latestBuild && *latestBuild) << f.name;
        // Taken after CheckLatest(), so that its answer does not count as part of the download.
        const std::uint64_t before = proxy.bytesToClient();
        auto result = engine.Download({}, "7.0", (**latestBuild).SHA256, (**latestBuild).Size);
        ASSERT_TRUE(result.has_value()) << f.name << ": " << result.error().message();
        EXPECT_EQ(proxy.pending(), 0u) << f.name;
        // The label comes from inside the archive, so this shows that the build was unpacked and
        // not just fetched.
        EXPECT_EQ(readFile(install / "version.txt"), "7.0") << f.name;
        EXPECT_LT(proxy.bytesToClient() - before, size + size / 10 + f.inFlight) << f.name;
    }
}

// A 403 or 404 will not change by asking again, so the engines have to give up after one attempt
// instead of working through the retry schedule.
TEST_F(ThroughFaults, APermanentErrorFailsAtOnce) {
    writeFile(dir / "Build.zip", sampleBytes(100000, 92));
    proxy.queue(FaultProxy::Fault::answer(403).onlyFor("PATCH"));
    uploader::Uploader engine(settings(), nullptr);
    const auto start = std::chrono::steady_clock::now();
    auto result = engine.Upload({}, "macos", (dir / "Build.zip").string(), "6.0");
    ASSERT_FALSE(result.has_value());
    // Nothing follows the colon because the proxy's answer brings no text; a refusal by the server
    // itself has its reason there.
    EXPECT_EQ(result.error().message(), "upload failed with status 403: ");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The count is the real proof that there was no retry; the time limit above only catches a
    // wait.
    EXPECT_EQ(proxy.connectionsFor("PATCH"), 1);

    const std::string archive = buildArchive("6.1", 100000, 93);
    ASSERT_TRUE(postUpload(server.dist(), kAdminKey, multipartBody(buildForm("6.1", "macos", archive))));
    proxy.queue(FaultProxy::Fault::answer(404).onlyFor("/download/"));
    updater::Updater downloader(settings((dir / "install").string()), nullptr);
    // Digest and size are passed in directly, so no CheckLatest() is needed before the download.
    auto downloaded = downloader.Download({}, "6.1", sha256Hex(archive), static_cast<std::int64_t>(archive.size()));
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error().message(), "download failed: server returned status 404");
    EXPECT_EQ(proxy.connectionsFor("/download/"), 1);
}

TEST_F(ThroughFaults, AReplacedArchiveIsRestartedFromZeroNeverSpliced) {
    const std::string first = buildArchive("8.0", 2 << 20, 94);
    ASSERT_TRUE(postUpload(server.dist(), kAdminKey, multipartBody(buildForm("8.0", "macos", first))));
    const fs::path install = dir / "install";
    // The first transfer is cut, then refused for good: a partial file of the first archive stays.
    proxy.queue(FaultProxy::Fault::cutAfter(first.size() / 2).onlyFor("/download/"));
    // Queued second, so it meets the retry after the cut. Being permanent, it ends the download
    // while the partial file is still there.
    proxy.queue(FaultProxy::Fault::answer(404).onlyFor("/download/"));
    updater::Updater engine(settings(install.string()), nullptr);
    ASSERT_FALSE(engine.Download({}, "8.0", sha256Hex(first), static_cast<std::int64_t>(first.size())).has_value());
    const fs::path partial = install / ".download" / "8.0_macos.zip.partial";
    // Without a partial file the second download would start from zero anyway and the rest of the
    // test would prove nothing.
    ASSERT_TRUE(fs::exists(partial));
    // Beside the partial file lies the entity tag it was fetched under, the digest in quotes. Sent
    // as If-Range, it lets the server answer with the whole file once the archive has changed.
    EXPECT_EQ(readFile(install / ".download" / "8.0_macos.zip.partial.validator"), "\"" + sha256Hex(first) + "\"\n");

    // The studio re-uploads a fixed 8.0 under the same version.
    const std::string second = buildArchive("8.0", 2 << 20, 95);
    ASSERT_TRUE(postUpload(server.dist(), kAdminKey, multipartBody(buildForm("8.0", "macos", second))));
    // Published without a digest in the record, only If-Range stands between the two files.
    const std::uint64_t before = proxy.bytesToClient();
    auto result = engine.Download({}, "8.0", "", static_cast<std::int64_t>(second.size()));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // At least a whole archive has to come through; resuming the partial file would have fetched
    // only about half.
    EXPECT_GE(proxy.bytesToClient() - before, second.size());
    // The content has to be that of seed 95 from the first byte. A spliced file would begin with
    // bytes of seed 94.
    EXPECT_EQ(readFile(install / "Tarvine.app/Contents/Resources/data.bin"), sampleBytes(2 << 20, 95));
}

// The second run is a new process, so it can know of the first one's upload only from what was
// kept on disk and from the server.
TEST_F(ThroughFaults, PublishKilledMidUploadSendsOnlyTheRestWhenRunAgain) {
    const std::size_t size = 8 << 20;
    const std::string archive = sampleBytes(size, 96);
    writeFile(dir / "Build.zip", archive);
    const std::vector<std::string> argv = {PUBLISH_EXE, "--server", proxy.url() + "/dist", "--platform", "macos",
                                           "--version", "9.0", (dir / "Build.zip").string()};
    // Both runs get the same XDG_STATE_HOME inside the test directory, so what the command keeps
    // there survives the kill and stays out of the user's home.
    const std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tarvine-test-bus",
                                          std::string("TARVINE_ADMIN_KEY=") + kAdminKey,
                                          "XDG_STATE_HOME=" + (dir / "state").string()};
    // The upload stops moving at 60 % and the command is killed there.
    proxy.queue(FaultProxy::Fault::stallAfter(size * 6 / 10, FaultProxy::Direction::ToServer).onlyFor("PATCH"));
    {
        ChildProcess first(argv, {}, env);
        // Waits up to 3000 * 10 ms, that is 30 seconds, for 5033164 of the 8388608 bytes to pass.
        // The ASSERT tells a timeout from success, as the loop ends the same way for both.
        for (int i = 0; i < 3000 && proxy.bytesToServer() < size * 6 / 10; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_GE(proxy.bytesToServer(), size * 6 / 10);
        // SIGKILL cannot be caught, so the command gets no chance to save anything at the end: its
        // record has to be on disk already.
        first.signal(SIGKILL);
        first.wait();
    }
    // The interrupted upload must not be on offer.
    EXPECT_TRUE(latest("macos").is_null());

    const std::uint64_t before = proxy.bytesToServer();
    const auto second = runProgram(argv, {}, env);
    ASSERT_EQ(second.status, 0) << second.err;
    const std::uint64_t sentAgain = proxy.bytesToServer() - before;
    std::cout << "[ measure ] second run sent " << sentAgain << " bytes of " << size << "\n";
    // The rest (40 %) and a few requests' headers: nothing of what the server had.
    EXPECT_LT(sentAgain, size * 4 / 10 + 64 * 1024);
    EXPECT_EQ(latest("macos")["sha256"], sha256Hex(archive));
}

}  // namespace
