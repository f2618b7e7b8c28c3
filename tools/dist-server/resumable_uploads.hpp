// Resumable uploads of build archives and chunk packs (the tus protocol 1.0:
// core, creation, termination, checksum with sha256). Kept apart from the
// HTTP library: each operation takes the request's headers and gives the
// answer to send.
//
//   POST   <collection>        Upload-Length, Upload-Metadata (version, platform, filename, sha256,
//                              channel, notes, and for a signed release statement and signature;
//                              or kind "pack" and the pack's sha256)
//   HEAD   <collection>/<id>   Upload-Offset, Upload-Length
//   PATCH  <collection>/<id>   Upload-Offset, application/offset+octet-stream, optional Upload-Checksum
//   DELETE <collection>/<id>
//
// The build is published atomically when its last byte arrives, after its
// digest has been checked against the metadata's "sha256"; a pack is stored
// under that digest and publishes nothing (a manifest naming it does).
// Unfinished uploads live as long as the server process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "build_store.hpp"
#include "crypto/sha256.hpp"
#include "channel_set.hpp"

namespace distserver {

struct PlainAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // text/plain
};

// A request header by name (any letter case), or nothing.
using HeaderLookup = std::function<std::optional<std::string>(std::string_view name)>;

// One upload on its way in.
struct ResumableUpload {
    enum class Kind { Build, Pack };
    std::mutex mutex;  // guards everything below
    Kind kind = Kind::Build;
    std::int64_t length = 0;
    std::string version;
    std::string platform;
    std::optional<std::string> sha256;  // from the metadata, lower-case hex
    std::string statement;  // base64 release statement and signature; both empty when unsigned
    std::string signature;
    ReleaseTarget target;  // the channel and notes it is published with
    std::unique_ptr<StagedUpload> staged;
    bool busy = false;                // a PATCH is writing, or the build is being published
    // Where the piece being written began, while it awaits its checksum: its
    // bytes are on disk but not taken yet.
    std::optional<std::int64_t> pieceStart;
    std::optional<Build> published;   // set by the last byte
    bool stored = false;              // the same for a pack

    // Where the next piece goes.
    std::int64_t offset() const { return published || stored ? length : pieceStart.value_or(staged->size()); }
};

class ResumableUploads {
public:
    ResumableUploads(BuildStore& store, std::uint64_t maxBytes, const ChannelSet& channels)
        : store_(store), maxBytes_(maxBytes), channels_(channels) {}

    PlainAnswer options() const;
    // `collectionPath`: the path new uploads are named under ("/dist/api/v1/builds/uploads").
    PlainAnswer create(const HeaderLookup& header, const std::string& collectionPath);
    PlainAnswer head(const std::string& id, const HeaderLookup& header);
    PlainAnswer terminate(const std::string& id, const HeaderLookup& header);

    // A PATCH in progress: begin() checks the headers and claims the upload,
    // write() takes the body to disk as it arrives, end() checks it.
    class Patch {
    public:
        Patch();
        ~Patch();
        Patch(Patch&&) noexcept;
        Patch& operator=(Patch&&) noexcept;
        // False once the body cannot be taken (too long, the disk failed).
        bool write(const char* data, std::size_t size);

    private:
        friend class ResumableUploads;
        std::shared_ptr<ResumableUpload> upload_;
        std::optional<std::string> checksum_;  // expected SHA-256 of this body, raw bytes
        std::optional<crypto::Sha256> digest_;  // of this body so far, when a checksum was given
        std::optional<PlainAnswer> failure_;
    };
    // Either a patch to feed, or the answer that refuses it.
    std::variant<Patch, PlainAnswer> begin(const std::string& id, const HeaderLookup& header);

    // The last byte is in and checked: the build is to be published. The
    // upload stays claimed until publish() has run.
    struct Completion {
        std::shared_ptr<ResumableUpload> upload;
    };
    // `complete`: the body arrived whole. Called exactly once for each patch
    // begin() gave. Gives the answer, or a completion for publish().
    std::variant<PlainAnswer, Completion> end(Patch& patch, bool complete);
    // Seals, indexes and publishes a completed upload: as long as reading the
    // whole archive takes, so the caller runs it where it holds up no other request.
    PlainAnswer publish(const Completion& completion);

    // Called after each publish, for the access log.
    std::function<void(const Build&)> onPublished;

private:
    std::shared_ptr<ResumableUpload> find(const std::string& id);
    void forget(const std::string& id);
    void forgetUpload(const ResumableUpload& upload);

    BuildStore& store_;
    std::uint64_t maxBytes_;
    const ChannelSet& channels_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ResumableUpload>> uploads_;  // guarded by mutex_
};

}  // namespace distserver
