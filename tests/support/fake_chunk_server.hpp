// A fake on 127.0.0.1 of a distribution server that takes builds as chunks,
// for tests of the publishing side:
//   POST /api/v1/chunks/query            answered from the chunks of the builds published so far
//   /api/v1/builds/uploads (tus 1.0)     packs (kind=pack) and whole archives (version, platform)
//   POST /api/v1/builds/publish-manifest checks the manifest against the packs held and records it
// Every admin route wants the key given to the constructor. With the chunk
// routes off it plays an older server: the query and publish-manifest answer
// 404 and only whole archives are taken.
//
//   FakeChunkServer server("key");
//   ... publish to server.url() ...
//   server.packs();          // every pack taken, by name
//   server.published()[0];   // the first manifest published, with its statement
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chunks/manifest.hpp"
#include "support/fake_dist_server.hpp"

namespace httplib { class Server; }

namespace testing_support {

class FakeChunkServer {
public:
    explicit FakeChunkServer(std::string adminKey);
    ~FakeChunkServer();
    FakeChunkServer(const FakeChunkServer&) = delete;
    FakeChunkServer& operator=(const FakeChunkServer&) = delete;

    // "http://127.0.0.1:PORT", without a trailing slash.
    std::string url() const;
    // Off, the chunk routes answer `refusal` as an older server does (404, or
    // 413 from one that takes a body on no route but the upload).
    void setChunkRoutes(bool on, int refusal = 404);

    struct PublishedManifest {
        std::string bytes;
        chunks::BuildManifest manifest;
        std::string statement, signature;  // the headers as sent (base64); empty when unsigned
    };
    struct UploadedArchive {
        std::map<std::string, std::string> metadata;
        std::string bytes;
    };

    std::vector<PublishedManifest> published() const;
    std::map<std::string, std::string> packs() const;  // by hex name
    std::vector<UploadedArchive> archives() const;
    // Body bytes the PATCH requests delivered, also of those cut short.
    std::uint64_t patchBytes() const;
    // Digests asked in all chunk queries together.
    std::uint64_t digestsAsked() const;
    // Body bytes received so far by the upload in progress or last finished.
    std::uint64_t receivedOfLastUpload() const;
    // Waits until no PATCH request is being received (one whose client went
    // away is still read to its end); false when the wait outlasts `limit`.
    bool waitForPatchesToEnd(std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::vector<RecordedRequest> requests() const;

private:
    struct Upload {
        std::map<std::string, std::string> metadata;
        std::uint64_t length = 0;
        std::string bytes;
        bool done = false;
    };
    struct Location {
        chunks::Digest pack{};
        std::uint64_t packLength = 0, offset = 0;
        std::uint32_t storedSize = 0, size = 0;
        chunks::Codec codec = chunks::Codec::Raw;
    };
    void record(const RecordedRequest& request);

    std::string adminKey_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    bool chunkRoutes_ = true;
    int refusal_ = 404;
    std::vector<RecordedRequest> requests_;
    std::map<std::string, Upload> uploads_;
    std::string lastUpload_;
    int nextUpload_ = 0;
    std::map<std::string, std::string> packs_;
    std::map<std::string, bool> packsPublished_;
    std::map<chunks::Digest, Location> catalogue_;
    std::vector<PublishedManifest> published_;
    std::vector<UploadedArchive> archives_;
    std::uint64_t patchBytes_ = 0;
    std::uint64_t digestsAsked_ = 0;
    int patchesInProgress_ = 0;
    std::condition_variable patchEnded_;
};

}  // namespace testing_support
