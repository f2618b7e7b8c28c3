#include "chunks/manifest.hpp"

#include <zstd.h>

#include <algorithm>
#include <numeric>

#include "chunks/chunk_limits.hpp"
#include "chunks/varint.hpp"
#include "core/utf8.hpp"

namespace chunks {

namespace {

constexpr std::string_view kMagic = "TVBM";
constexpr std::uint8_t kEncodingPlain = 0;
constexpr std::uint8_t kEncodingZstd = 1;
// Most of a manifest is digests, which no level compresses; zstd finds the
// rest. On a manifest of 800,000 chunks and 20,000 files (31 MB) level 3
// saved 13.6 %, level 9 15.0 % in 4 seconds, level 19 only 10.5 % in 45.
constexpr int kManifestZstdLevel = 9;
// What the build index allows as an entry name (a zip header's limit).
constexpr std::size_t kMaxPathLength = 0xffff;

// Offsets within a pack are written as signed differences.
constexpr std::uint64_t kMaxPackLength = INT64_MAX;

constexpr std::uint8_t kCodecBits = 0x03;
constexpr std::uint8_t kPackFollows = 0x04;
constexpr std::uint8_t kGapFollows = 0x08;

// The fewest bytes a record takes, so that a count can be checked against
// what follows it before anything is reserved.
constexpr std::size_t kMinPackBytes = kDigestSize + 1;
constexpr std::size_t kMinChunkBytes = kDigestSize + 2;
constexpr std::size_t kMinFileBytes = 3;

std::unexpected<core::Error> bad(std::string message) { return core::fail("build manifest: " + std::move(message)); }

std::string chunkName(std::size_t index, const Digest& digest) {
    return "chunk " + std::to_string(index) + " (" + crypto::toHex(digest) + ")";
}

std::string fileName(std::size_t index, const std::string& path) {
    // The path may be what is wrong with the file: it is shown only as far as it is printable.
    std::string shown;
    for (char c : path.substr(0, 200)) shown.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
    return "file " + std::to_string(index) + " \"" + shown + "\"";
}

bool knownCodec(Codec codec) { return codec == Codec::Raw || codec == Codec::Zstd; }

// ---- writing ----------------------------------------------------------------

void appendDigest(std::string& out, const Digest& d) { out.append(reinterpret_cast<const char*>(d.data()), d.size()); }

void appendText(std::string& out, std::string_view text) {
    appendVarint(out, text.size());
    out.append(text);
}

std::string writeBody(const BuildManifest& m) {
    std::string out;
    out.reserve(64 + m.packs.size() * 40 + m.chunks.size() * 38 + m.files.size() * 64);
    appendText(out, m.version);
    appendText(out, m.platform);
    appendVarint(out, m.packs.size());
    for (const PackRef& p : m.packs) {
        appendDigest(out, p.name);
        appendVarint(out, p.length);
    }
    appendVarint(out, m.chunks.size());
    std::vector<std::uint64_t> packEnd(m.packs.size(), 0);
    std::uint32_t previousPack = 0;
    for (const ChunkEntry& c : m.chunks) {
        appendDigest(out, c.sha256);
        appendVarint(out, c.size);
        const auto gap = static_cast<std::int64_t>(c.offset - packEnd[c.pack]);
        std::uint8_t flags = static_cast<std::uint8_t>(c.codec);
        if (c.pack != previousPack) flags |= kPackFollows;
        if (gap != 0) flags |= kGapFollows;
        out.push_back(static_cast<char>(flags));
        if (flags & kPackFollows) appendVarint(out, c.pack);
        if (flags & kGapFollows) appendVarint(out, zigzag(gap));
        if (c.codec != Codec::Raw) appendVarint(out, c.storedSize);
        previousPack = c.pack;
        packEnd[c.pack] = c.offset + c.storedSize;
    }
    appendVarint(out, m.files.size());
    std::uint32_t runEnd = 0;
    for (const ManifestFile& f : m.files) {
        appendText(out, f.path);
        out.push_back(static_cast<char>(f.kind));
        appendVarint(out, f.mode);
        if (f.kind == FileKind::Directory) continue;
        appendVarint(out, f.size);
        appendDigest(out, f.sha256);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // first, count
        for (std::uint32_t c : f.chunks) {
            if (!runs.empty() && runs.back().first + runs.back().second == c) {
                ++runs.back().second;
            } else {
                runs.emplace_back(c, 1);
            }
        }
        appendVarint(out, runs.size());
        for (auto [first, count] : runs) {
            appendVarint(out, zigzag(static_cast<std::int64_t>(first) - runEnd));
            appendVarint(out, count);
            runEnd = first + count;
        }
    }
    return out;
}

// ---- reading ----------------------------------------------------------------

class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}

    std::size_t left() const { return in_.size(); }

    core::Result<std::uint64_t> varint(std::uint64_t max = UINT64_MAX) {
        std::uint64_t value = 0;
        if (auto e = readVarint(in_, value)) {
            switch (*e) {
            case VarintError::Truncated:
                return core::fail("ends early");
            case VarintError::TooLong:
                return core::fail("holds a number past 64 bits");
            case VarintError::NotShortest:
                return core::fail("holds a number not in its shortest form");
            }
        }
        if (value > max) return core::fail("is " + std::to_string(value) + ", more than " + std::to_string(max));
        return value;
    }

    core::Result<std::uint8_t> byte() {
        if (in_.empty()) return core::fail("ends early");
        const auto b = static_cast<std::uint8_t>(in_.front());
        in_.remove_prefix(1);
        return b;
    }

    core::Result<Digest> digest() {
        if (in_.size() < kDigestSize) return core::fail("ends early");
        Digest d;
        std::copy_n(reinterpret_cast<const std::uint8_t*>(in_.data()), kDigestSize, d.begin());
        in_.remove_prefix(kDigestSize);
        return d;
    }

    core::Result<std::string> text(std::size_t max) {
        auto length = varint(max);
        if (!length) return core::fail(length.error());
        if (*length > in_.size()) return core::fail("ends early");
        std::string out(in_.substr(0, *length));
        in_.remove_prefix(*length);
        return out;
    }

    // A count of records of at least `minBytes` each: never more than what is left can hold.
    core::Result<std::size_t> count(std::size_t minBytes, std::size_t max = SIZE_MAX) {
        auto n = varint();
        if (!n) return core::fail(n.error());
        if (*n > max) return core::fail("counts " + std::to_string(*n) + ", more than " + std::to_string(max));
        if (*n > in_.size() / minBytes) return core::fail("counts " + std::to_string(*n) + " records in fewer bytes");
        return static_cast<std::size_t>(*n);
    }

private:
    std::string_view in_;
};

// Reads one field of a record into `var`, or returns the error with the field's name.
#define TRY_READ(var, expr, field)                                                                      \
    auto var##_read = (expr);                                                                           \
    if (!var##_read) return core::fail(std::string(field) + " " + var##_read.error().message()); \
    auto var = *var##_read

core::Result<ChunkEntry> readChunk(Reader& r, std::uint32_t& previousPack, std::vector<std::uint64_t>& packEnd) {
    ChunkEntry c;
    TRY_READ(digest, r.digest(), "digest");
    c.sha256 = digest;
    TRY_READ(size, r.varint(UINT32_MAX), "size");
    c.size = static_cast<std::uint32_t>(size);
    TRY_READ(flags, r.byte(), "flags");
    if (flags & ~(kCodecBits | kPackFollows | kGapFollows)) return core::fail("flags " + std::to_string(flags) + " are unknown");
    c.codec = static_cast<Codec>(flags & kCodecBits);
    if (!knownCodec(c.codec)) return core::fail("codec " + std::to_string(flags & kCodecBits) + " is unknown");
    c.pack = previousPack;
    if (flags & kPackFollows) {
        TRY_READ(pack, r.varint(UINT32_MAX), "pack");
        if (pack == previousPack) return core::fail("names the previous chunk's pack again");
        c.pack = static_cast<std::uint32_t>(pack);
    }
    if (c.pack >= packEnd.size()) return core::fail("lies in pack " + std::to_string(c.pack) + ", which is not listed");
    std::int64_t gap = 0;
    if (flags & kGapFollows) {
        TRY_READ(coded, r.varint(), "gap");
        gap = unzigzag(coded);
        if (gap == 0) return core::fail("writes out a gap of 0");
    }
    const std::uint64_t end = packEnd[c.pack];
    if (gap < 0 ? static_cast<std::uint64_t>(-(gap + 1)) >= end : static_cast<std::uint64_t>(gap) > UINT64_MAX - end)
        return core::fail("lies outside the numbers a pack offset can take");
    c.offset = end + static_cast<std::uint64_t>(gap);
    c.storedSize = c.size;
    if (c.codec != Codec::Raw) {
        TRY_READ(stored, r.varint(UINT32_MAX), "stored size");
        c.storedSize = static_cast<std::uint32_t>(stored);
    }
    if (c.storedSize > UINT64_MAX - c.offset) return core::fail("lies outside the numbers a pack offset can take");
    previousPack = c.pack;
    packEnd[c.pack] = c.offset + c.storedSize;
    return c;
}

core::Result<ManifestFile> readFile(Reader& r, std::uint64_t& runEnd, std::size_t tableSize,
                                    std::size_t& referencesLeft) {
    ManifestFile f;
    TRY_READ(path, r.text(kMaxPathLength), "path");
    f.path = std::move(path);
    TRY_READ(kind, r.byte(), "kind");
    if (kind > static_cast<std::uint8_t>(FileKind::Symlink)) return core::fail("kind " + std::to_string(kind) + " is unknown");
    f.kind = static_cast<FileKind>(kind);
    TRY_READ(mode, r.varint(07777), "mode");
    f.mode = static_cast<std::uint32_t>(mode);
    if (f.kind == FileKind::Directory) return f;
    TRY_READ(size, r.varint(), "size");
    f.size = size;
    TRY_READ(digest, r.digest(), "digest");
    f.sha256 = digest;
    TRY_READ(runs, r.count(2), "run count");
    for (std::size_t i = 0; i < runs; ++i) {
        TRY_READ(delta, r.varint(), "run");
        TRY_READ(count, r.varint(), "run length");
        const std::int64_t step = unzigzag(delta);
        if (i > 0 && step == 0) return core::fail("splits a run of chunks in two");
        if (count == 0) return core::fail("has a run of no chunks");
        if (step < 0 ? static_cast<std::uint64_t>(-(step + 1)) >= runEnd
                     : static_cast<std::uint64_t>(step) > tableSize - runEnd)
            return core::fail("uses chunks outside the chunk table");
        const std::uint64_t first = runEnd + static_cast<std::uint64_t>(step);
        if (count > tableSize - first) return core::fail("uses chunks outside the chunk table");
        if (count > referencesLeft)
            return core::fail("takes the manifest past " + std::to_string(kMaxChunkReferences) + " chunk references");
        referencesLeft -= count;
        for (std::uint64_t k = 0; k < count; ++k) f.chunks.push_back(static_cast<std::uint32_t>(first + k));
        runEnd = first + count;
    }
    return f;
}

#undef TRY_READ

core::Result<BuildManifest> readBody(std::string_view body) {
    Reader r(body);
    BuildManifest m;
    // "chunk 3: size ends early", "version is 2000, more than 1024"
    auto at = [](const std::string& where, const core::Error& e) { return bad(where + ": " + e.message()); };
    auto field = [](const std::string& name, const core::Error& e) { return bad(name + " " + e.message()); };

    auto version = r.text(kMaxManifestTextLength);
    if (!version) return field("version", version.error());
    auto platform = r.text(kMaxManifestTextLength);
    if (!platform) return field("platform", platform.error());
    m.version = std::move(*version);
    m.platform = std::move(*platform);

    auto packs = r.count(kMinPackBytes);
    if (!packs) return field("pack table", packs.error());
    m.packs.reserve(*packs);
    for (std::size_t i = 0; i < *packs; ++i) {
        PackRef p;
        auto name = r.digest();
        if (!name) return at("pack " + std::to_string(i), core::Error("name " + name.error().message()));
        auto length = r.varint(kMaxPackLength);
        if (!length) return at("pack " + std::to_string(i), core::Error("length " + length.error().message()));
        p.name = *name;
        p.length = *length;
        m.packs.push_back(p);
    }

    auto chunkCount = r.count(kMinChunkBytes);
    if (!chunkCount) return field("chunk table", chunkCount.error());
    m.chunks.reserve(*chunkCount);
    std::vector<std::uint64_t> packEnd(m.packs.size(), 0);
    std::uint32_t previousPack = 0;
    for (std::size_t i = 0; i < *chunkCount; ++i) {
        auto c = readChunk(r, previousPack, packEnd);
        if (!c) return at("chunk " + std::to_string(i), c.error());
        m.chunks.push_back(*c);
    }

    auto files = r.count(kMinFileBytes, kMaxManifestFiles);
    if (!files) return field("file list", files.error());
    m.files.reserve(*files);
    std::uint64_t runEnd = 0;
    std::size_t referencesLeft = kMaxChunkReferences;
    for (std::size_t i = 0; i < *files; ++i) {
        auto f = readFile(r, runEnd, m.chunks.size(), referencesLeft);
        if (!f) return at("file " + std::to_string(i), f.error());
        m.files.push_back(std::move(*f));
    }
    if (r.left() != 0) return bad(std::to_string(r.left()) + " bytes follow its end");
    return m;
}

core::Result<std::string> unpackBody(std::string_view frame) {
    if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size())
        return bad("the body is not one zstd frame");
    const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR)
        return bad("the zstd frame does not declare its size");
    if (declared > kMaxManifestSize)
        return bad("unpacks to more than " + std::to_string(kMaxManifestSize) + " bytes");
    std::string body(static_cast<std::size_t>(declared), '\0');
    const std::size_t n = ZSTD_decompress(body.data(), body.size(), frame.data(), frame.size());
    if (ZSTD_isError(n)) return bad(std::string("corrupt zstd data: ") + ZSTD_getErrorName(n));
    if (n != body.size()) return bad("the zstd frame holds fewer bytes than it declares");
    return body;
}

}  // namespace

core::Status checkManifestPath(std::string_view path) {
    if (path.empty() || path.size() > kMaxPathLength || path.find('\0') != std::string_view::npos)
        return core::fail("is not a valid entry name");
    if (!core::isUtf8(path)) return core::fail("is not valid UTF-8");
    if (path.front() == '/') return core::fail("is absolute");
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(pos, end - pos);
        if (part == "..") return core::fail("climbs out with \"..\"");
        if (part.empty() || part == ".") return core::fail("has an empty or \".\" part");
        pos = end + 1;
    }
    return {};
}

core::Status checkManifest(const BuildManifest& m) {
    for (const auto* text : {&m.version, &m.platform}) {
        const char* what = text == &m.version ? "version" : "platform";
        if (text->size() > kMaxManifestTextLength)
            return bad(std::string(what) + " is longer than " + std::to_string(kMaxManifestTextLength) + " bytes");
        if (!core::isUtf8(*text)) return bad(std::string(what) + " is not valid UTF-8");
    }

    // Packs: each listed once, all used, in the order the chunk table first uses them.
    {
        std::vector<std::uint32_t> order(m.packs.size());
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return m.packs[a].name < m.packs[b].name; });
        for (std::size_t i = 1; i < order.size(); ++i)
            if (m.packs[order[i]].name == m.packs[order[i - 1]].name)
                return bad("pack " + crypto::toHex(m.packs[order[i]].name) + " is listed twice");
    }
    for (const PackRef& p : m.packs)
        if (p.length > kMaxPackLength)
            return bad("pack " + crypto::toHex(p.name) + " is longer than " + std::to_string(kMaxPackLength) + " bytes");
    std::uint32_t nextPack = 0;
    for (std::size_t i = 0; i < m.chunks.size(); ++i) {
        const ChunkEntry& c = m.chunks[i];
        // Named only when something is wrong: a manifest holds a million chunks.
        const auto name = [&] { return chunkName(i, c.sha256); };
        if (c.size == 0) return bad(name() + " is empty");
        if (c.size > kMaxChunkSize)
            return bad(name() + " is larger than the maximum chunk size of " + std::to_string(kMaxChunkSize) + " bytes");
        if (!knownCodec(c.codec)) return bad(name() + " has an unknown codec");
        if (c.codec == Codec::Raw && c.storedSize != c.size) return bad(name() + " is stored raw in other than its size");
        if (c.codec != Codec::Raw && (c.storedSize == 0 || c.storedSize >= c.size))
            return bad(name() + " is stored compressed but not smaller");
        if (c.pack >= m.packs.size()) return bad(name() + " lies in pack " + std::to_string(c.pack) + ", which is not listed");
        const PackRef& pack = m.packs[c.pack];
        if (c.storedSize > pack.length || c.offset > pack.length - c.storedSize)
            return bad(name() + " lies outside the " + std::to_string(pack.length) + " bytes of pack " + crypto::toHex(pack.name));
        if (c.pack > nextPack) return bad("packs are not in the order the chunk table first uses them");
        if (c.pack == nextPack) ++nextPack;
    }
    if (nextPack < m.packs.size()) return bad("pack " + crypto::toHex(m.packs[nextPack].name) + " holds no chunk of the build");

    // Chunks: each named once. Sorted by the first eight bytes of their
    // names, which tells almost all of them apart at a fraction of the cost.
    {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> keys(m.chunks.size());
        for (std::uint32_t i = 0; i < keys.size(); ++i) {
            std::uint64_t prefix = 0;
            for (int k = 0; k < 8; ++k) prefix = prefix << 8 | m.chunks[i].sha256[k];
            keys[i] = {prefix, i};
        }
        std::sort(keys.begin(), keys.end());
        for (std::size_t first = 0; first < keys.size();) {
            std::size_t end = first + 1;
            while (end < keys.size() && keys[end].first == keys[first].first) ++end;
            for (std::size_t i = first; i < end; ++i) {
                for (std::size_t j = i + 1; j < end; ++j) {
                    const ChunkEntry& a = m.chunks[keys[i].second];
                    const ChunkEntry& b = m.chunks[keys[j].second];
                    if (a.sha256 != b.sha256) continue;
                    if (a.size != b.size)
                        return bad("chunk " + crypto::toHex(a.sha256) + " is named twice with different sizes (" +
                                   std::to_string(a.size) + " and " + std::to_string(b.size) + ")");
                    return bad("chunk " + crypto::toHex(a.sha256) + " is listed twice");
                }
            }
            first = end;
        }
    }

    // Files: in path order, each path valid and once; the table in order of first use.
    if (m.files.size() > kMaxManifestFiles)
        return bad("lists " + std::to_string(m.files.size()) + " files, more than " + std::to_string(kMaxManifestFiles));
    std::uint32_t nextChunk = 0;
    std::size_t references = 0;
    for (std::size_t i = 0; i < m.files.size(); ++i) {
        const ManifestFile& f = m.files[i];
        const auto name = [&] { return fileName(i, f.path); };
        if (auto ok = checkManifestPath(f.path); !ok) return bad(name() + ": the path " + ok.error().message());
        if (i > 0 && !(m.files[i - 1].path < f.path)) {
            if (m.files[i - 1].path == f.path) return bad(name() + " is listed twice");
            return bad(name() + " is not in path order");
        }
        if (f.kind != FileKind::File && f.kind != FileKind::Directory && f.kind != FileKind::Symlink)
            return bad(name() + " has an unknown kind");
        if (f.mode > 07777) return bad(name() + " has a mode beyond 07777");
        if (f.kind == FileKind::Directory) {
            if (f.size != 0 || !f.chunks.empty() || f.sha256 != Digest{})
                return bad(name() + " is a directory with contents");
            continue;
        }
        if (f.kind == FileKind::Symlink && f.size == 0) return bad(name() + " is a symbolic link without a target");
        references += f.chunks.size();
        if (references > kMaxChunkReferences)
            return bad("the files use more than " + std::to_string(kMaxChunkReferences) + " chunk references");
        std::uint64_t total = 0;
        for (std::uint32_t c : f.chunks) {
            if (c >= m.chunks.size()) return bad(name() + " uses chunk " + std::to_string(c) + ", which is not listed");
            if (c > nextChunk) return bad("the chunk table is not in the order the files first use it");
            if (c == nextChunk) ++nextChunk;
            total += m.chunks[c].size;
        }
        if (total != f.size)
            return bad(name() + ": its chunks hold " + std::to_string(total) + " bytes, not " + std::to_string(f.size));
    }
    if (nextChunk < m.chunks.size()) return bad(chunkName(nextChunk, m.chunks[nextChunk].sha256) + " is used by no file");
    return {};
}

core::Result<std::string> serializeManifest(const BuildManifest& manifest, ManifestEncoding encoding) {
    if (auto ok = checkManifest(manifest); !ok) return core::fail(ok.error());
    std::string body = writeBody(manifest);
    if (body.size() > kMaxManifestSize)
        return bad("is larger than " + std::to_string(kMaxManifestSize) + " bytes");
    std::string out(kMagic);
    out.push_back(static_cast<char>(kManifestFormat));
    if (encoding == ManifestEncoding::Plain) {
        out.push_back(static_cast<char>(kEncodingPlain));
        return out + body;
    }
    out.push_back(static_cast<char>(kEncodingZstd));
    const std::size_t head = out.size();
    out.resize(head + ZSTD_compressBound(body.size()));
    // One frame that declares its size, as parseManifest requires.
    const std::size_t n = ZSTD_compress(out.data() + head, out.size() - head, body.data(), body.size(), kManifestZstdLevel);
    if (ZSTD_isError(n)) return bad(std::string("cannot compress: ") + ZSTD_getErrorName(n));
    out.resize(head + n);
    if (out.size() > kMaxManifestSize) return bad("is larger than " + std::to_string(kMaxManifestSize) + " bytes");
    return out;
}

core::Result<BuildManifest> parseManifest(std::string_view bytes) {
    if (bytes.size() > kMaxManifestSize) return bad("is larger than " + std::to_string(kMaxManifestSize) + " bytes");
    if (bytes.size() < kMagic.size() + 2 || !bytes.starts_with(kMagic)) return bad("not a build manifest");
    const auto format = static_cast<std::uint8_t>(bytes[kMagic.size()]);
    if (format != kManifestFormat) return bad("format " + std::to_string(format) + " is not supported");
    const auto encoding = static_cast<std::uint8_t>(bytes[kMagic.size() + 1]);
    std::string_view body = bytes.substr(kMagic.size() + 2);
    std::string unpacked;
    if (encoding == kEncodingZstd) {
        auto b = unpackBody(body);
        if (!b) return core::fail(b.error());
        unpacked = std::move(*b);
        body = unpacked;
    } else if (encoding != kEncodingPlain) {
        return bad("encoding " + std::to_string(encoding) + " is unknown");
    }
    auto m = readBody(body);
    if (!m) return m;
    if (auto ok = checkManifest(*m); !ok) return core::fail(ok.error());
    return m;
}

// ---- ManifestBuilder ----------------------------------------------------------

ManifestBuilder::ManifestBuilder(std::string version, std::string platform)
    : version_(std::move(version)), platform_(std::move(platform)) {}

void ManifestBuilder::locate(const Digest& sha256, std::uint32_t size, const Location& where) {
    auto [it, added] = chunks_.try_emplace(sha256, Located{size, where});
    if (!added && it->second.size != size && conflict_.empty())
        conflict_ = "chunk " + crypto::toHex(sha256) + " is named twice with different sizes (" +
                    std::to_string(it->second.size) + " and " + std::to_string(size) + ")";
}

void ManifestBuilder::addFile(std::string path, FileKind kind, std::uint32_t mode, std::uint64_t size,
                              const Digest& sha256, std::vector<Digest> chunks) {
    PendingFile f;
    f.file.path = std::move(path);
    f.file.kind = kind;
    f.file.mode = mode;
    f.file.size = size;
    f.file.sha256 = sha256;
    f.chunks = std::move(chunks);
    files_.push_back(std::move(f));
}

core::Result<BuildManifest> ManifestBuilder::build() const {
    if (!conflict_.empty()) return bad(conflict_);
    BuildManifest m;
    m.version = version_;
    m.platform = platform_;
    std::vector<const PendingFile*> files;
    for (const PendingFile& f : files_) files.push_back(&f);
    std::stable_sort(files.begin(), files.end(), [](auto a, auto b) { return a->file.path < b->file.path; });

    std::map<Digest, std::uint32_t> chunkIndex, packIndex;
    for (const PendingFile* pending : files) {
        ManifestFile f = pending->file;
        for (const Digest& d : pending->chunks) {
            auto [at, added] = chunkIndex.try_emplace(d, static_cast<std::uint32_t>(m.chunks.size()));
            if (added) {
                auto located = chunks_.find(d);
                if (located == chunks_.end()) return bad("chunk " + crypto::toHex(d) + " of \"" + f.path + "\" has no location");
                const Location& w = located->second.where;
                auto [p, newPack] = packIndex.try_emplace(w.pack, static_cast<std::uint32_t>(m.packs.size()));
                if (newPack) m.packs.push_back(PackRef{w.pack, w.packLength});
                m.chunks.push_back(ChunkEntry{.sha256 = d,
                                              .size = located->second.size,
                                              .codec = w.codec,
                                              .pack = p->second,
                                              .offset = w.offset,
                                              .storedSize = w.storedSize});
            }
            f.chunks.push_back(at->second);
        }
        m.files.push_back(std::move(f));
    }
    if (auto ok = checkManifest(m); !ok) return core::fail(ok.error());
    return m;
}

}  // namespace chunks
