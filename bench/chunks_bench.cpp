// What a chunked update costs: the bytes a launcher holding v1 fetches for
// v2 (the stored chunks it lacks, the unneeded bytes inside merged ranges,
// and v2's whole manifest), against the bytes that changed, for several
// chunker settings; then how the range merge threshold trades bytes for
// requests, which zstd level to store chunks at, and how fast the chunker,
// encoder and decoder run. Everything is made in memory from fixed seeds.
//
//   bench/chunks.sh [BUILD_DIR]     or     bench_chunks [--quick | --patches]
//
// --quick runs the default settings only; --patches only the manifest patch table.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <zstd.h>

#include "chunks/chunk_codec.hpp"
#include "chunks/chunker.hpp"
#include "chunks/manifest.hpp"
#include "chunks/manifest_patch.hpp"
#include "chunks/pack_ranges.hpp"
#include "lib/peak_rss.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kKiB = 1 << 10;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- fixture bytes ---------------------------------------------------------

struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        state += 0x9e3779b97f4a7c15;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t n) { return next() % n; }
};

void fillRandom(std::uint8_t* out, std::size_t n, Random& r) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t v = r.next();
        std::memcpy(out + i, &v, 8);
    }
    for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(r.next());
}

// Words, numbers and line breaks: zstd stores it in about a third.
void fillText(std::uint8_t* out, std::size_t n, Random& r) {
    static const char* const kWords[] = {"texture", "mesh",  "shader", "level", "sound", "player", "enemy",
                                         "vertex",  "normal", "light", "scene", "quest", "item",   "spawn",
                                         "the",     "of",    "and",    "with",  "tile",  "atlas",  "frame"};
    std::size_t at = 0;
    while (at < n) {
        const std::uint64_t v = r.next();
        const char* w = kWords[v % 21];
        for (; *w && at < n; ++w) out[at++] = static_cast<std::uint8_t>(*w);
        if (at < n) out[at++] = (v >> 20) % 11 == 0 ? '\n' : ' ';
        if (at < n && (v >> 32) % 5 == 0) {
            char number[16];
            const int len = std::snprintf(number, sizeof number, "%u ", static_cast<unsigned>(v >> 40) % 100000);
            for (int k = 0; k < len && at < n; ++k) out[at++] = static_cast<std::uint8_t>(number[k]);
        }
    }
}

enum class Content { Random, Mixed };

// Mixed: 1 MiB runs of text and of noise, by turns.
bool textAt(Content content, std::uint64_t offset) { return content == Content::Mixed && (offset / kMiB) % 2 == 0; }

Bytes makeContent(Content content, std::size_t size, std::uint64_t seed) {
    Bytes out(size);
    Random r{seed};
    for (std::size_t at = 0; at < size; at += kMiB) {
        const std::size_t n = std::min<std::size_t>(kMiB, size - at);
        if (textAt(content, at)) {
            fillText(out.data() + at, n, r);
        } else {
            fillRandom(out.data() + at, n, r);
        }
    }
    return out;
}

// Overwrites [at, at + n) with new bytes of the kind that was there.
void overwrite(Bytes& data, Content content, std::size_t at, std::size_t n, Random& r) {
    if (textAt(content, at)) {
        fillText(data.data() + at, n, r);
    } else {
        fillRandom(data.data() + at, n, r);
    }
}

struct File {
    std::string path;
    Bytes bytes;
};
using Build = std::vector<File>;

struct Scenario {
    std::string name;
    Build v1, v2;
    std::uint64_t changed = 0;  // bytes overwritten or inserted
    std::vector<std::size_t> regions;  // where v2's overwritten regions start, in v2
};

// One 128 MiB file; v2 overwrites sixteen scattered 64 KiB regions and
// inserts 4 KiB near the start.
Scenario oneLargeFile(Content content, const char* name) {
    constexpr std::size_t kSize = 128 * kMiB;
    Scenario s;
    s.name = name;
    Bytes v1 = makeContent(content, kSize, 11);
    Bytes v2 = v1;
    Random r{12};
    const std::size_t stride = kSize / 16;
    for (int i = 0; i < 16; ++i) {
        const std::size_t at = i * stride + 64 * kKiB + r.below(stride - 256 * kKiB);
        overwrite(v2, content, at, 64 * kKiB, r);
        s.regions.push_back(at + 4 * kKiB);  // past the insertion
    }
    Bytes inserted(4 * kKiB);
    overwrite(inserted, Content::Random, 0, inserted.size(), r);
    v2.insert(v2.begin() + 12345, inserted.begin(), inserted.end());
    s.changed = 16 * 64 * kKiB + 4 * kKiB;
    s.v1 = {{"Tarvine.app/Contents/Resources/world.pak", std::move(v1)}};
    s.v2 = {{"Tarvine.app/Contents/Resources/world.pak", std::move(v2)}};
    return s;
}

// 2,000 files of 1 KiB to 256 KiB (as many small as large ones on a log
// scale), half text and half noise; v2 changes 2 % of them: rewritten
// whole, or with one 4 KiB region overwritten.
Scenario manySmallFiles(bool whole) {
    Scenario s;
    s.name = whole ? "2,000 small files, 2 % rewritten" : "2,000 small files, 2 % edited (4 KiB)";
    Random r{21};
    for (int i = 0; i < 2000; ++i) {
        const double exponent = 10.0 + 8.0 * static_cast<double>(r.below(1 << 20)) / (1 << 20);
        const auto size = static_cast<std::size_t>(std::exp2(exponent));
        File f;
        f.path = "Tarvine.app/Contents/Resources/assets/" + std::to_string(i / 100) + "/asset" + std::to_string(i) +
                 (i % 2 ? ".bin" : ".txt");
        f.bytes.resize(size);
        if (i % 2) {
            fillRandom(f.bytes.data(), size, r);
        } else {
            fillText(f.bytes.data(), size, r);
        }
        s.v1.push_back(std::move(f));
    }
    s.v2 = s.v1;
    for (int k = 0; k < 40; ++k) {  // 2 %
        File& f = s.v2[static_cast<std::size_t>(k * 50 + r.below(50))];
        const bool text = f.path.ends_with(".txt");
        const std::size_t n = whole ? f.bytes.size() : std::min<std::size_t>(4 * kKiB, f.bytes.size());
        const std::size_t at = r.below(f.bytes.size() - n + 1);
        if (text) {
            fillText(f.bytes.data() + at, n, r);
        } else {
            fillRandom(f.bytes.data() + at, n, r);
        }
        s.changed += n;
    }
    return s;
}

// ---- a publisher and a launcher in memory ---------------------------------------

struct Stored {
    chunks::ManifestBuilder::Location where;
    std::uint32_t size;
};

// The server's chunks: every pack published so far.
struct Store {
    std::map<chunks::Digest, Stored> chunks;
};

struct Published {
    chunks::BuildManifest manifest;
    std::string bytes;  // as served: zstd
    std::string plain;
    double chunkSeconds = 0, encodeSeconds = 0;
    std::uint64_t inputBytes = 0;
};

Published publish(const Build& build, Store& store, const chunks::ChunkerParams& params, int level,
                  const std::string& version) {
    Published out;
    chunks::ManifestBuilder builder(version, "macos");
    chunks::ChunkEncoder encoder(level);
    crypto::Sha256 packHash;
    std::uint64_t packLength = 0;
    struct Fresh {
        chunks::Digest sha256;
        std::uint32_t size;
        chunks::Codec codec;
        std::uint64_t offset;
        std::uint32_t stored;
    };
    std::vector<Fresh> fresh;
    std::set<chunks::Digest> freshNames;
    for (const File& f : build) {
        std::vector<std::pair<chunks::Digest, std::uint32_t>> refs;
        chunks::Chunker chunker(params);
        const chunks::ChunkSink sink = [&](const chunks::ChunkRef& ref, std::span<const std::uint8_t>) -> core::Status {
            refs.emplace_back(ref.sha256, ref.length);
            return {};
        };
        auto start = Clock::now();
        (void)chunker.feed(f.bytes, sink);
        (void)chunker.finish(sink);
        out.chunkSeconds += secondsSince(start);
        out.inputBytes += f.bytes.size();
        std::vector<chunks::Digest> list;
        std::uint64_t at = 0;
        for (auto [digest, length] : refs) {
            list.push_back(digest);
            if (!store.chunks.contains(digest) && freshNames.insert(digest).second) {
                auto s = Clock::now();
                auto stored = encoder.encode(std::span(f.bytes).subspan(at, length));
                out.encodeSeconds += secondsSince(s);
                packHash.update(stored.bytes);
                fresh.push_back({digest, length, stored.codec, packLength, static_cast<std::uint32_t>(stored.bytes.size())});
                packLength += stored.bytes.size();
            }
            at += length;
        }
        builder.addFile(f.path, chunks::FileKind::File, 0644, f.bytes.size(), crypto::sha256(f.bytes), list);
    }
    const chunks::Digest packName = packHash.finish();
    for (const Fresh& c : fresh)
        store.chunks[c.sha256] = Stored{{packName, packLength, c.offset, c.stored, c.codec}, c.size};
    for (const auto& [digest, s] : store.chunks) builder.locate(digest, s.size, s.where);
    auto manifest = builder.build();
    if (!manifest) {
        std::fprintf(stderr, "manifest: %s\n", manifest.error().message().c_str());
        std::exit(1);
    }
    out.manifest = std::move(*manifest);
    out.bytes = *chunks::serializeManifest(out.manifest, chunks::ManifestEncoding::Zstd);
    out.plain = *chunks::serializeManifest(out.manifest, chunks::ManifestEncoding::Plain);
    return out;
}

// v2's manifest compressed against v1's, which the launcher holds: what a
// server could send in its place.
std::size_t manifestAgainst(const std::string& previous, const std::string& next) {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 19);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, 27);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_refPrefix(ctx, previous.data(), previous.size());
    std::string out(ZSTD_compressBound(next.size()), '\0');
    const std::size_t n = ZSTD_compress2(ctx, out.data(), out.size(), next.data(), next.size());
    ZSTD_freeCCtx(ctx);
    return ZSTD_isError(n) ? next.size() : n;
}

struct Fetch {
    std::uint64_t chunkBytes = 0;  // stored bytes of the chunks the launcher lacks
    std::uint64_t rangeBytes = 0;  // what the ranges carry, gaps included
    std::size_t chunks = 0, requests = 0;
};

Fetch fetchFor(const chunks::BuildManifest& held, const chunks::BuildManifest& next, std::uint64_t mergeGap) {
    std::set<chunks::Digest> have;
    for (const auto& c : held.chunks) have.insert(c.sha256);
    std::vector<std::uint32_t> wanted;
    Fetch f;
    for (std::uint32_t i = 0; i < next.chunks.size(); ++i) {
        if (have.contains(next.chunks[i].sha256)) continue;
        wanted.push_back(i);
        f.chunkBytes += next.chunks[i].storedSize;
    }
    f.chunks = wanted.size();
    for (const auto& r : chunks::planPackRanges(next, wanted, mergeGap)) f.rangeBytes += r.end - r.begin;
    f.requests = chunks::planPackRanges(next, wanted, mergeGap).size();
    return f;
}

std::string kib(double bytes) {
    char out[32];
    std::snprintf(out, sizeof out, "%.0f", bytes / 1024.0);
    return out;
}

// ---- the tables ----------------------------------------------------------------

struct Setting {
    const char* label;
    chunks::ChunkerParams params;
};

void updateTable(const std::vector<Scenario>& scenarios, const std::vector<Setting>& settings) {
    std::printf("\nBytes a launcher holding v1 fetches for v2 (KiB; ratio against the changed bytes; goal 1.50):\n");
    std::printf("%-40s %-18s %8s %7s %8s %6s %5s %8s %8s %6s %8s %6s\n", "case", "min/avg/max KiB", "chunks",
                "avg KiB", "new", "gaps", "reqs", "manifest", "total", "ratio", "mfst.d", "ratio.d");
    for (const Scenario& s : scenarios) {
        for (const Setting& setting : settings) {
            Store store;
            const Published v1 = publish(s.v1, store, setting.params, chunks::kZstdLevel, "1");
            const Published v2 = publish(s.v2, store, setting.params, chunks::kZstdLevel, "2");
            const Fetch f = fetchFor(v1.manifest, v2.manifest, chunks::kRangeMergeGap);
            const std::uint64_t total = f.rangeBytes + v2.bytes.size();
            const std::size_t delta = manifestAgainst(v1.plain, v2.plain);
            const double avg = static_cast<double>(v2.inputBytes) / static_cast<double>(v2.manifest.chunks.size());
            std::printf("%-40s %-18s %8zu %7.1f %8s %6s %5zu %8s %8s %6.2f %8s %6.2f\n", s.name.c_str(), setting.label,
                        v2.manifest.chunks.size(), avg / 1024, kib(f.chunkBytes).c_str(),
                        kib(f.rangeBytes - f.chunkBytes).c_str(), f.requests, kib(v2.bytes.size()).c_str(),
                        kib(total).c_str(), static_cast<double>(total) / s.changed, kib(delta).c_str(),
                        static_cast<double>(f.rangeBytes + delta) / s.changed);
            std::fflush(stdout);
        }
        std::printf("%-40s changed bytes: %llu\n", "", static_cast<unsigned long long>(s.changed));
    }
    std::printf("(new: stored bytes of the chunks v1 lacks; gaps: unneeded bytes inside merged ranges; manifest: v2's,\n"
                " zstd; mfst.d and ratio.d: the same with v2's manifest compressed against v1's)\n");
}

// The cost of one edit, averaged over many so that the settings can be told
// apart: 128 scattered 64 KiB overwrites of a 64 MiB random file, and the
// bytes of new chunks beyond the edited bytes, per edit.
void editCostTable() {
    constexpr std::size_t kSize = 64 * kMiB;
    constexpr int kEdits = 128;
    const Bytes v1 = makeContent(Content::Random, kSize, 61);
    Bytes v2 = v1;
    Random r{62};
    const std::size_t stride = kSize / kEdits;
    for (int i = 0; i < kEdits; ++i) overwrite(v2, Content::Random, i * stride + 64 * kKiB + r.below(stride - 256 * kKiB), 64 * kKiB, r);
    std::printf("\nCost of one edit (64 KiB overwritten; mean of %d in a 64 MiB random file):\n", kEdits);
    std::printf("%-16s %9s %13s %12s %16s\n", "min/avg/max KiB", "mean KiB", "E[L^2]/E[L]^2", "extra KiB", "extra / mean");
    for (const std::uint32_t avg : {8u, 16u})
        for (const int normalisation : {0, 1, 2})
            for (const std::uint32_t div : {8u, 4u}) {
                const chunks::ChunkerParams p{avg * 1024 / div, avg * 1024, avg * 4096, normalisation};
                const auto a = chunks::chunkBytes(v1, p);
                const auto b = chunks::chunkBytes(v2, p);
                std::set<chunks::Digest> have;
                for (const auto& c : a) have.insert(c.sha256);
                double fresh = 0, squares = 0;
                for (const auto& c : b) {
                    if (!have.contains(c.sha256)) fresh += c.length;
                    squares += static_cast<double>(c.length) * c.length;
                }
                const double mean = static_cast<double>(kSize) / static_cast<double>(b.size());
                const double extra = (fresh - kEdits * 64.0 * kKiB) / kEdits;
                char label[32];
                std::snprintf(label, sizeof label, "%u/%u/%u n%d", avg / div, avg, avg * 4, normalisation);
                std::printf("%-16s %9.1f %13.2f %12.1f %16.2f\n", label, mean / 1024, squares / kSize / mean, extra / 1024,
                            extra / mean);
                std::fflush(stdout);
            }
}

// A launcher two builds behind: v1 -> v3, where v3 changes 4 KiB in the
// middle of every other of v2's regions (one or two of the chunks v2 added
// there are not needed any more) and adds eight regions of its own. The
// chunks it needs from v2's pack then lie a chunk or two apart.
void mergeGapTable() {
    Scenario s = oneLargeFile(Content::Random, "");
    Build v3 = s.v2;
    Random r{31};
    const std::size_t stride = v3[0].bytes.size() / 16;
    for (int i = 0; i < 16; ++i) {
        if (i % 2 == 0) overwrite(v3[0].bytes, Content::Random, s.regions[i] + 30 * kKiB, 4 * kKiB, r);
        if (i % 2 == 1) overwrite(v3[0].bytes, Content::Random, i * stride + stride / 2 + 200 * kKiB, 64 * kKiB, r);
    }
    Store store;
    const Published v1 = publish(s.v1, store, chunks::kChunking, chunks::kZstdLevel, "1");
    (void)publish(s.v2, store, chunks::kChunking, chunks::kZstdLevel, "2");
    const Published p3 = publish(v3, store, chunks::kChunking, chunks::kZstdLevel, "3");
    std::printf("\nRange merging, v1 -> v3 (v2's pack partly superseded); per request ~0.5 KiB of headers:\n");
    std::printf("%-12s %10s %10s %9s %9s\n", "merge gap", "needed KiB", "fetched", "gaps", "requests");
    for (std::uint64_t gap : {std::uint64_t{0}, 4 * kKiB, 16 * kKiB, 64 * kKiB, 256 * kKiB, 1 * kMiB, 8 * kMiB}) {
        const Fetch f = fetchFor(v1.manifest, p3.manifest, gap);
        std::printf("%-12s %10s %10s %9s %9zu\n", (kib(gap) + " KiB").c_str(), kib(f.chunkBytes).c_str(),
                    kib(f.rangeBytes).c_str(), kib(f.rangeBytes - f.chunkBytes).c_str(), f.requests);
    }
}

// ---- zstd levels and speeds ------------------------------------------------------

// Shared libraries of the system, as a stand-in for a game's binaries.
Bytes systemLibraries(std::size_t limit) {
    Bytes out;
    std::vector<std::filesystem::path> paths;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/x86_64-linux-gnu", ec))
        if (e.is_regular_file(ec) && e.path().filename().string().find(".so") != std::string::npos)
            paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        Bytes b((std::istreambuf_iterator<char>(in)), {});
        out.insert(out.end(), b.begin(), b.end());
        if (out.size() >= limit) break;
    }
    out.resize(std::min(out.size(), limit));
    return out;
}

void levelTable() {
    struct Corpus {
        const char* name;
        Bytes bytes;
    };
    std::vector<Corpus> corpora;
    corpora.push_back({"mixed text and noise", makeContent(Content::Mixed, 32 * kMiB, 41)});
    Bytes libs = systemLibraries(64 * kMiB);
    if (!libs.empty()) corpora.push_back({"system shared libraries", std::move(libs)});
    std::printf("\nChunks stored with zstd, by level (16 KiB average chunks; raw where not smaller):\n");
    std::printf("%-26s %6s %10s %8s %12s %12s\n", "corpus", "level", "MiB", "stored", "encode MB/s", "decode MB/s");
    for (const Corpus& c : corpora) {
        const auto refs = chunks::chunkBytes(c.bytes);
        for (int level : {1, 3, 6, 9, 15, 19}) {
            chunks::ChunkEncoder encoder(level);
            std::vector<chunks::StoredChunk> stored;
            stored.reserve(refs.size());
            auto start = Clock::now();
            for (const auto& r : refs) stored.push_back(encoder.encode(std::span(c.bytes).subspan(r.offset, r.length)));
            const double encodeSeconds = secondsSince(start);
            std::uint64_t storedBytes = 0;
            for (const auto& s : stored) storedBytes += s.bytes.size();
            chunks::ChunkDecoder decoder;
            start = Clock::now();
            for (std::size_t i = 0; i < refs.size(); ++i) {
                auto back = decoder.decode(stored[i].codec, stored[i].bytes, refs[i].length, refs[i].sha256);
                if (!back) {
                    std::fprintf(stderr, "decode: %s\n", back.error().message().c_str());
                    std::exit(1);
                }
            }
            const double decodeSeconds = secondsSince(start);
            const double mb = static_cast<double>(c.bytes.size()) / 1e6;
            std::printf("%-26s %6d %10.1f %7.1f%% %12.0f %12.0f\n", c.name, level,
                        static_cast<double>(c.bytes.size()) / kMiB,
                        100.0 * static_cast<double>(storedBytes) / static_cast<double>(c.bytes.size()),
                        mb / encodeSeconds, mb / decodeSeconds);
            std::fflush(stdout);
        }
    }
    std::printf("(decode MB/s includes the SHA-256 check of every chunk)\n");
}

// A 2 GiB stream through one 1 MiB buffer: the chunker's speed, and that
// its memory does not grow with the stream.
void streamTable() {
    constexpr std::uint64_t kStream = 2048 * kMiB;
    Bytes buffer(kMiB);
    Random r{51};
    const long before = bench::peakRssKiB();
    chunks::Chunker chunker;
    std::uint64_t count = 0;
    const chunks::ChunkSink sink = [&](const chunks::ChunkRef&, std::span<const std::uint8_t>) -> core::Status {
        ++count;
        return {};
    };
    double seconds = 0;
    for (std::uint64_t at = 0; at < kStream; at += buffer.size()) {
        fillRandom(buffer.data(), buffer.size(), r);
        auto start = Clock::now();
        (void)chunker.feed(buffer, sink);
        seconds += secondsSince(start);
    }
    (void)chunker.finish(sink);
    const long after = bench::peakRssKiB();

    Bytes sample = makeContent(Content::Random, 256 * kMiB, 52);
    auto start = Clock::now();
    const chunks::Digest d = crypto::sha256(sample);
    const double shaSeconds = secondsSince(start);
    std::printf("\nChunker on a 2 GiB stream read through a 1 MiB buffer: %.0f MB/s (chunk names included), %llu chunks,"
                " peak RSS grew by %ld KiB\n",
                static_cast<double>(kStream) / 1e6 / seconds, static_cast<unsigned long long>(count), after - before);
    std::printf("SHA-256 alone over 256 MiB: %.0f MB/s (%02x...)\n", 256.0 * kMiB / 1e6 / shaSeconds, d[0]);
}


// ---- manifest patches ------------------------------------------------------------

// A manifest of `chunks` chunks in files of 64 MiB, the names made up: what
// a patch costs depends on the manifest's bytes alone. `changed` of the
// chunks, spread evenly, get new names in a new pack.
std::string syntheticManifest(std::size_t chunkCount, std::size_t changed, const char* version) {
    chunks::ManifestBuilder builder(version, "macos");
    Random names{71}, fresh{72};
    chunks::Digest oldPack{}, newPack{};
    oldPack[0] = 1;
    newPack[0] = 2;
    const std::size_t every = changed ? chunkCount / changed : chunkCount + 1;
    std::uint64_t oldAt = 0, newAt = 0;
    std::vector<chunks::Digest> list;
    std::size_t file = 0;
    for (std::size_t i = 0; i < chunkCount; ++i) {
        chunks::Digest d;
        fillRandom(d.data(), d.size(), names);
        const bool renamed = i % every == every / 2;
        if (renamed) fillRandom(d.data(), d.size(), fresh);
        const std::uint32_t size = 16 * kKiB;
        if (renamed) {
            builder.locate(d, size, {newPack, 1ull << 40, newAt, size, chunks::Codec::Raw});
            newAt += size;
        } else {
            builder.locate(d, size, {oldPack, 1ull << 40, oldAt, size, chunks::Codec::Raw});
        }
        oldAt += size;
        list.push_back(d);
        if (list.size() == 4096 || i + 1 == chunkCount) {
            const std::string path = "Data/pack" + std::to_string(file++) + ".bin";
            builder.addFile(path, chunks::FileKind::File, 0644, list.size() * std::uint64_t{size},
                            crypto::sha256(path), list);
            list.clear();
        }
    }
    return *chunks::serializeManifest(*builder.build());
}

std::size_t patchWithout(const std::string& from, const std::string& to, int level, bool longMatching) {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, 27);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_enableLongDistanceMatching, longMatching ? 1 : 2);
    ZSTD_CCtx_refPrefix(ctx, from.data(), from.size());
    std::string out(ZSTD_compressBound(to.size()), '\0');
    const std::size_t n = ZSTD_compress2(ctx, out.data(), out.size(), to.data(), to.size());
    ZSTD_freeCCtx(ctx);
    return ZSTD_isError(n) ? to.size() : n;
}

// What the server sends a launcher that holds v1's manifest instead of
// v2's, by zstd level: the bytes, the time to make it (once per publish) and
// to apply it (once per update).
void manifestPatchTable() {
    struct Pair {
        std::string name, from, to;
    };
    std::vector<Pair> pairs;
    {
        const Scenario s = oneLargeFile(Content::Random, "");
        Store store;
        const Published v1 = publish(s.v1, store, chunks::kChunking, chunks::kZstdLevel, "1");
        const Published v2 = publish(s.v2, store, chunks::kChunking, chunks::kZstdLevel, "2");
        pairs.push_back({"128 MiB file, 16 edits", v1.bytes, v2.bytes});
    }
    pairs.push_back({"600k chunks, 0.1 % renamed", syntheticManifest(600000, 0, "1"), syntheticManifest(600000, 600, "2")});
    std::printf("\nManifest patches: v2's manifest coded against v1's, by zstd level (chosen: %d):\n",
                chunks::kManifestPatchLevel);
    std::printf("%-28s %10s %6s %10s %10s %10s %12s\n", "case", "manifest", "level", "patch", "make s", "apply s",
                "no LDM");
    for (const Pair& p : pairs) {
        for (int level : {1, 3, 6, 9, 19}) {
            auto start = Clock::now();
            auto patch = chunks::makeManifestPatch(p.from, p.to, level);
            const double make = secondsSince(start);
            start = Clock::now();
            auto back = patch ? chunks::applyManifestPatch(p.from, *patch) : core::Result<std::string>(std::string());
            const double apply = secondsSince(start);
            if (!patch || !back || *back != p.to) {
                std::fprintf(stderr, "manifest patch at level %d does not give the manifest back\n", level);
                std::exit(1);
            }
            std::printf("%-28s %10zu %6d %10zu %10.3f %10.3f %12zu\n", p.name.c_str(), p.to.size(), level, patch->size(),
                        make, apply, patchWithout(p.from, p.to, level, false));
            std::fflush(stdout);
        }
    }
    std::printf("(no LDM: the same level without long distance matching)\n");
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
    if (argc > 1 && std::string_view(argv[1]) == "--patches") {
        manifestPatchTable();
        return 0;
    }
    // First, while the process is small, so that its peak memory is the chunker's.
    streamTable();

    std::vector<Setting> settings;
    auto add = [&](const char* label, std::uint32_t minK, std::uint32_t avgK, std::uint32_t maxK, int normalisation) {
        settings.push_back({label, {minK * 1024, avgK * 1024, maxK * 1024, normalisation}});
    };
    if (quick) {
        settings.push_back({"default", chunks::kChunking});
    } else {
        add("1/4/16 n1", 1, 4, 16, 1);
        add("2/8/32 n1", 2, 8, 32, 1);
        add("4/16/64 n1", 4, 16, 64, 1);
        add("8/32/128 n1", 8, 32, 128, 1);
        add("16/64/256 n1", 16, 64, 256, 1);
        add("2/16/64 n1", 2, 16, 64, 1);
        add("8/16/64 n1", 8, 16, 64, 1);
        add("4/16/32 n1", 4, 16, 32, 1);
        add("4/16/64 n0", 4, 16, 64, 0);
        add("4/16/64 n2", 4, 16, 64, 2);
        add("2/8/32 n2", 2, 8, 32, 2);
    }
    std::vector<Scenario> scenarios;
    scenarios.push_back(oneLargeFile(Content::Random, "one 128 MiB file, random"));
    scenarios.push_back(oneLargeFile(Content::Mixed, "one 128 MiB file, half text"));
    scenarios.push_back(manySmallFiles(false));
    scenarios.push_back(manySmallFiles(true));
    updateTable(scenarios, settings);
    scenarios.clear();

    manifestPatchTable();
    if (!quick) editCostTable();
    mergeGapTable();
    levelTable();
    return 0;
}
