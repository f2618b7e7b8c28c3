#include "updater/chunk_plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_map>

#include "chunks/chunker.hpp"
#include "updater/digest.hpp"
#include "updater/install_transaction.hpp"

namespace updater {
namespace {

constexpr std::size_t kReadSize = 1u << 20;
// Runs shorter than this are not split further for parallelism: a request
// costs a round trip.
constexpr std::uint64_t kMinSplit = 4u << 20;

// Splits the longest range at the chunk nearest its middle until there are
// `parallel` ranges or none long enough is left.
void splitForParallel(const chunks::BuildManifest& manifest, std::vector<chunks::PackRange>& ranges,
                      std::size_t parallel) {
    while (ranges.size() < parallel) {
        auto longest = std::max_element(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
            return a.end - a.begin < b.end - b.begin;
        });
        if (longest == ranges.end() || longest->chunks.size() < 2 || longest->end - longest->begin < kMinSplit) return;
        const std::uint64_t middle = longest->begin + (longest->end - longest->begin) / 2;
        std::size_t cut = 1;
        while (cut + 1 < longest->chunks.size() && manifest.chunks[longest->chunks[cut]].offset < middle) ++cut;
        chunks::PackRange second;
        second.pack = longest->pack;
        second.chunks.assign(longest->chunks.begin() + static_cast<std::ptrdiff_t>(cut), longest->chunks.end());
        second.begin = manifest.chunks[second.chunks.front()].offset;
        second.end = longest->end;
        longest->chunks.resize(cut);
        const auto& tail = manifest.chunks[longest->chunks.back()];
        longest->end = tail.offset + tail.storedSize;
        ranges.insert(longest + 1, std::move(second));
    }
}

archive::EntryKind entryKind(chunks::FileKind kind) {
    switch (kind) {
        case chunks::FileKind::Directory: return archive::EntryKind::Directory;
        case chunks::FileKind::Symlink: return archive::EntryKind::Symlink;
        case chunks::FileKind::File: break;
    }
    return archive::EntryKind::File;
}

// The chunks `path` is made of when its bytes are `expectedSha256`; nothing
// when they are not (the player changed the file) or it cannot be read.
core::Result<std::optional<std::vector<RecordedChunk>>> chunksOfInstalled(std::stop_token stop,
                                                                           const InstallRoot& root,
                                                                           const RecordedFile& file) {
    auto fd = root.openFile(file.path);
    if (!fd) return std::optional<std::vector<RecordedChunk>>();
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != file.size)
        return std::optional<std::vector<RecordedChunk>>();
    chunks::Chunker chunker;
    crypto::Sha256 whole;
    std::vector<RecordedChunk> list;
    const chunks::ChunkSink collect = [&](const chunks::ChunkRef& ref, std::span<const std::uint8_t>) -> core::Status {
        list.push_back(RecordedChunk{ref.sha256, ref.length});
        return {};
    };
    std::vector<std::uint8_t> buffer(kReadSize);
    for (;;) {
        if (stop.stop_requested()) return core::fail(core::canceled());
        const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::optional<std::vector<RecordedChunk>>();
        if (n == 0) break;
        const std::span<const std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(n));
        whole.update(piece);
        if (auto fed = chunker.feed(piece, collect); !fed) return core::fail(fed.error());
    }
    if (auto done = chunker.finish(collect); !done) return core::fail(done.error());
    if (!sameDigest(file.sha256, crypto::toHex(whole.finish()))) return std::optional<std::vector<RecordedChunk>>();
    return std::optional(std::move(list));
}

}  // namespace

std::vector<archive::IndexEntry> manifestEntries(const chunks::BuildManifest& manifest) {
    std::vector<archive::IndexEntry> entries;
    entries.reserve(manifest.files.size());
    for (const auto& f : manifest.files) {
        archive::IndexEntry e;
        e.name = f.path;
        e.kind = entryKind(f.kind);
        e.mode = f.mode & 07777;
        e.size = f.size;
        // Stored, without a CRC-32: the staged file is checked by its SHA-256.
        e.method = 0;
        e.compressedSize = f.size;
        if (f.kind != chunks::FileKind::Directory) e.sha256 = crypto::toHex(f.sha256);
        entries.push_back(std::move(e));
    }
    return entries;
}

namespace {

// The chunk side of a plan whose files are planned: where the installed
// files hold each chunk, and which chunks must come.
core::Result<ChunkPlan> withChunks(InstallPlan files, const chunks::BuildManifest& manifest,
                                   const InstallRecord* installed, const std::set<std::string>& damaged) {
    ChunkPlan plan;
    plan.files = std::move(files);
    std::unordered_map<std::string, std::size_t> byPath;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) byPath[manifest.files[i].path] = i;
    plan.manifestFile.reserve(plan.files.targets.size());
    for (const auto& t : plan.files.targets) {
        auto it = byPath.find(t.path);
        if (it == byPath.end()) return core::fail("the build manifest lists \"" + t.path + "\" in another form");
        plan.manifestFile.push_back(it->second);
    }
    // The installed files' chunks, the sound ones first: a damaged file is
    // the last place to read a chunk from.
    plan.local.resize(manifest.chunks.size());
    if (installed) {
        std::map<chunks::Digest, std::uint32_t> byDigest;
        for (std::uint32_t i = 0; i < manifest.chunks.size(); ++i) byDigest.emplace(manifest.chunks[i].sha256, i);
        for (const bool damagedPass : {false, true}) {
            for (const auto& f : installed->files) {
                if (f.symlink || f.chunks.empty() || damaged.contains(foldedKey(f.path)) != damagedPass) continue;
                std::uint64_t offset = 0;
                for (const auto& c : f.chunks) {
                    auto it = byDigest.find(c.sha256);
                    if (it != byDigest.end() && manifest.chunks[it->second].size == c.size && !plan.local[it->second])
                        plan.local[it->second] = LocalChunk{f.path, offset};
                    offset += c.size;
                }
            }
        }
    }

    std::vector<bool> listed(manifest.chunks.size(), false);
    for (std::size_t i = 0; i < plan.files.targets.size(); ++i) {
        if (plan.files.targets[i].action != TargetAction::Stage) continue;
        for (const std::uint32_t c : manifest.files[plan.manifestFile[i]].chunks) {
            if (plan.local[c] || listed[c]) continue;
            listed[c] = true;
            plan.fetch.push_back(c);
        }
    }
    return plan;
}

}  // namespace

core::Result<ChunkPlan> planFromManifest(const InstallRoot& root, const chunks::BuildManifest& manifest,
                                         const InstallRecord* installed, const std::set<std::string>& damaged) {
    archive::BuildIndex asIndex;
    asIndex.version = manifest.version;
    asIndex.platform = manifest.platform;
    asIndex.entries = manifestEntries(manifest);
    IndexSource source{&asIndex, "", "", 0};
    auto files = planFromIndex(root, source, installed, damaged);
    if (!files) return core::fail(files.error());
    return withChunks(std::move(*files), manifest, installed, damaged);
}

core::Result<ChunkPlan> planFreshInstall(const chunks::BuildManifest& manifest) {
    auto files = planInstall(manifestEntries(manifest), nullptr);
    if (!files) return core::fail(files.error());
    return withChunks(std::move(*files), manifest, nullptr, {});
}

core::Result<bool> chunkUnlistedFiles(std::stop_token stop, const InstallRoot& root,
                                      const chunks::BuildManifest& manifest, InstallRecord& installed) {
    std::unordered_map<std::string, const chunks::ManifestFile*> byKey;
    for (const auto& f : manifest.files) byKey[foldedKey(f.path)] = &f;
    bool added = false;
    for (auto& f : installed.files) {
        if (f.symlink || !f.chunks.empty() || f.size == 0) continue;
        auto it = byKey.find(foldedKey(f.path));
        // Only a file the new build changes has bytes worth finding in it.
        if (it == byKey.end() || it->second->kind != chunks::FileKind::File ||
            sameDigest(crypto::toHex(it->second->sha256), f.sha256))
            continue;
        auto list = chunksOfInstalled(stop, root, f);
        if (!list) return core::fail(list.error());
        if (!*list) continue;
        f.chunks = std::move(**list);
        added = true;
    }
    return added;
}

core::Status checkLocalChunks(std::stop_token stop, const InstallRoot& root, const chunks::BuildManifest& manifest,
                              ChunkPlan& plan) {
    std::vector<bool> seen(manifest.chunks.size(), false);
    std::vector<std::uint32_t> needed;
    for (std::size_t i = 0; i < plan.files.targets.size(); ++i) {
        if (plan.files.targets[i].action != TargetAction::Stage) continue;
        for (const std::uint32_t c : manifest.files[plan.manifestFile[i]].chunks)
            if (plan.local[c] && !seen[c]) {
                seen[c] = true;
                needed.push_back(c);
            }
    }
    // By file and offset, so each file is read once from front to back.
    std::sort(needed.begin(), needed.end(), [&](std::uint32_t a, std::uint32_t b) {
        const auto& x = *plan.local[a];
        const auto& y = *plan.local[b];
        return std::tie(x.path, x.offset) < std::tie(y.path, y.offset);
    });
    LocalChunkReader reader(root);
    std::vector<std::uint8_t> bytes;
    for (const std::uint32_t c : needed) {
        if (stop.stop_requested()) return core::fail(core::canceled());
        if (!reader.read(*plan.local[c], manifest.chunks[c], bytes)) fetchInstead(plan, c);
    }
    return {};
}

bool LocalChunkReader::read(const LocalChunk& at, const chunks::ChunkEntry& chunk, std::vector<std::uint8_t>& out) {
    if (at.path != path_) {
        path_ = at.path;
        auto opened = root_.openFile(at.path);
        fd_ = opened ? std::move(*opened) : FileDescriptor();
    }
    out.resize(chunk.size);
    return fd_ && readAt(fd_.get(), at.offset, out) && crypto::sha256(out) == chunk.sha256;
}

void fetchInstead(ChunkPlan& plan, std::uint32_t index) {
    plan.local[index].reset();
    if (std::find(plan.fetch.begin(), plan.fetch.end(), index) == plan.fetch.end()) plan.fetch.push_back(index);
}

PackFetch packFetchOf(const chunks::BuildManifest& manifest, const std::vector<std::uint32_t>& wanted,
                      const std::function<bool(const chunks::Digest&)>& held, std::uint64_t mergeGap,
                      std::size_t parallel) {
    std::vector<std::uint32_t> missing;
    missing.reserve(wanted.size());
    for (const std::uint32_t c : wanted)
        if (!held || !held(manifest.chunks[c].sha256)) missing.push_back(c);
    PackFetch out;
    out.ranges = chunks::planPackRanges(manifest, missing, mergeGap);
    splitForParallel(manifest, out.ranges, parallel);
    for (const auto& r : out.ranges) out.bytes += r.end - r.begin;
    return out;
}

}  // namespace updater

namespace updater {

std::vector<ChunkBatch> batchesOf(const chunks::BuildManifest& manifest, const ChunkPlan& plan,
                                  const std::function<bool(std::size_t target)>& staged, std::uint64_t batchBytes) {
    std::vector<ChunkBatch> batches;
    std::vector<bool> listed(manifest.chunks.size(), false);
    std::vector<std::uint32_t> own;
    for (std::size_t i = 0; i < plan.files.targets.size(); ++i) {
        if (plan.files.targets[i].action != TargetAction::Stage || (staged && staged(i))) continue;
        own.clear();
        std::uint64_t size = 0;
        for (const std::uint32_t c : manifest.files[plan.manifestFile[i]].chunks) {
            if (plan.local[c] || listed[c]) continue;
            listed[c] = true;
            own.push_back(c);
            size += manifest.chunks[c].size;
        }
        if (batches.empty() || (!batches.back().targets.empty() && batches.back().fetchSize + size > batchBytes))
            batches.emplace_back();
        ChunkBatch& batch = batches.back();
        batch.targets.push_back(i);
        batch.fetch.insert(batch.fetch.end(), own.begin(), own.end());
        batch.fetchSize += size;
    }
    return batches;
}

}  // namespace updater
