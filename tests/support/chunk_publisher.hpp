// Publishes builds as chunks on a FakeDistServer, the way a distribution
// point lays them out: each build's new chunks in one pack named by its
// digest, a chunk stored once across builds, the manifest under its digest,
// and the latest answer naming it.
//
//   ChunkPublisher publisher(server, scratch);
//   auto v1 = publisher.publish("1.0", {{"data.bin", bytes}});
//   v1.newPackBytes;   // what a fresh install fetches of the packs
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "chunks/manifest.hpp"
#include "support/fake_dist_server.hpp"

namespace testing_support {

struct ChunkedFile {
    std::string path;
    std::string bytes;  // a link's target text
    std::uint32_t mode = 0644;
    chunks::FileKind kind = chunks::FileKind::File;
};

class ChunkPublisher {
public:
    ChunkPublisher(FakeDistServer& server, std::filesystem::path scratch);

    struct Published {
        chunks::BuildManifest manifest;
        std::string manifestBytes;
        std::string manifestSha256;
        std::string packName;          // of the build's new chunks; empty when it has none
        std::uint64_t newPackBytes = 0;  // that pack's length
        std::string latestData;        // the latest answer's "data" object, as JSON
    };
    // Serves the build's manifest and new pack, and (unless `makeLatest` is
    // false) makes it the latest answer, with the fields of a build published
    // from chunks only: sha256, size and index_sha256 name the manifest.
    Published publish(const std::string& version, const std::vector<ChunkedFile>& files, bool makeLatest = true);

private:
    FakeDistServer& server_;
    std::filesystem::path scratch_;
    std::map<chunks::Digest, std::pair<std::uint32_t, chunks::ManifestBuilder::Location>> catalogue_;
};

// The latest answer around a "data" object.
std::string latestEnvelope(const std::string& data);

}  // namespace testing_support
