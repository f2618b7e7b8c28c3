// DIR/static: every file a launcher reads for a release, at the path of its
// address under the server's root, so that a plain static host (nginx with
// `root DIR/static;`, a bucket, a CDN) serving that directory alone is a
// complete distribution point.
//
//   dist/files/<sha256>.zip, <index_sha256>.index.json,
//             <manifest_sha256>.manifest, <hex>.pack
//                                   hard links to the stored files; names are
//                                   digests, so they never change
//   dist/api/v1/builds/latest/<platform>.json
//                                   the latest answer (of the live channel),
//                                   replaced by a rename
//   dist/api/v1/builds/latest/<platform>.<channel>.json
//                                   the same for every public channel
//   dist/api/v1/builds/download/<version>/<platform>
//   dist/api/v1/builds/index/<platform>/<version>
//                                   the archive and index routes of older
//                                   launchers, links to the files above
//
// Files go in before any answer names them, and what no published build
// names any more goes once the answers no longer do.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "build_record.hpp"
#include "channel_pointers.hpp"
#include "core/error.hpp"

namespace distserver {

class StaticTree {
public:
    explicit StaticTree(std::filesystem::path root) : root_(std::move(root)) {}

    std::filesystem::path filesDir() const { return root_ / "dist" / "files"; }
    core::Status create() const;

    // Puts `source` in as dist/files/<name> unless it is there: a link to it,
    // or a copy where the file system has no links.
    core::Status addFile(const std::filesystem::path& source, const std::string& name) const;

    // Writes the latest answers (writeLatest) and the archive and index
    // routes of `builds` (whose files are in), and removes whatever no build
    // names: routes, and files not in `files`.
    core::Status update(const std::vector<Build>& builds, const ChannelPointers& channels,
                        const std::vector<std::string>& publicChannels, const std::set<std::string>& files) const;
    // Writes the latest answers of the channels in `publicChannels` as
    // `channels` points them at `builds`, live's also as <platform>.json.
    core::Status writeLatest(const std::vector<Build>& builds, const ChannelPointers& channels,
                             const std::vector<std::string>& publicChannels) const;

private:
    std::filesystem::path apiDir() const { return root_ / "dist" / "api" / "v1" / "builds"; }

    std::filesystem::path root_;
};

}  // namespace distserver
