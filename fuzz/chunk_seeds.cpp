// Writes the seed inputs of the chunk harnesses, made by the chunks library
// itself so that they follow its formats as they change:
//   chunk_seeds DIR    ->  DIR/manifest/*, DIR/manifest_patch/*, DIR/chunk_codec/*
// scripts/fuzz.sh runs it before the harnesses.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "chunks/chunk_codec.hpp"
#include "chunks/chunker.hpp"
#include "chunks/manifest.hpp"
#include "chunks/manifest_patch.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> bytes(std::size_t size, bool text, std::uint64_t seed) {
    std::vector<std::uint8_t> out(size);
    std::uint64_t x = seed * 0x9e3779b97f4a7c15 + 1;
    static const char kText[] = "the launcher fetches only the chunks it lacks\n";
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = text ? static_cast<std::uint8_t>(kText[(i + (x % 3 == 0 ? 1 : 0)) % (sizeof kText - 1)])
                      : static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

void write(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A build of a few files chunked small, so that the manifest has several
// chunks, runs, a gap and two packs while staying a few KiB.
chunks::BuildManifest sampleBuild(bool withSecondPack) {
    const chunks::ChunkerParams small{.minSize = 64, .averageSize = 256, .maxSize = 1024};
    chunks::ManifestBuilder builder("1.4.0", "macos");
    chunks::ChunkEncoder encoder;
    std::uint64_t offset = 0;
    const chunks::Digest packA = crypto::sha256(std::string_view("pack a"));
    const chunks::Digest packB = crypto::sha256(std::string_view("pack b"));
    const std::pair<const char*, std::vector<std::uint8_t>> files[] = {
        {"Tarvine.app/Contents/MacOS/Tarvine", bytes(3000, false, 1)},
        {"Tarvine.app/Contents/Resources/text.txt", bytes(2500, true, 2)},
        {"Tarvine.app/Contents/Resources/copy.txt", bytes(2500, true, 2)},
    };
    struct Placed {
        chunks::Digest d;
        std::uint32_t size;
        chunks::ManifestBuilder::Location where;
    };
    std::vector<Placed> placed;
    for (const auto& [path, data] : files) {
        std::vector<chunks::Digest> list;
        for (const auto& ref : chunks::chunkBytes(data, small)) {
            auto stored = encoder.encode(std::span(data).subspan(ref.offset, ref.length));
            const bool second = withSecondPack && placed.size() % 3 == 2;
            placed.push_back({ref.sha256, ref.length, {second ? packB : packA, 0, offset, static_cast<std::uint32_t>(stored.bytes.size()), stored.codec}});
            offset += stored.bytes.size() + (placed.size() == 4 ? 100 : 0);  // one gap
            list.push_back(ref.sha256);
        }
        builder.addFile(path, chunks::FileKind::File, 0644, data.size(), crypto::sha256(data), list);
    }
    const std::string target = "Versions/A";
    const auto link = crypto::sha256(target);
    const auto linkSize = static_cast<std::uint32_t>(target.size());
    placed.push_back({link, linkSize, {packA, 0, offset, linkSize, chunks::Codec::Raw}});
    offset += linkSize;
    for (auto& p : placed) p.where.packLength = offset;
    for (const auto& p : placed) builder.locate(p.d, p.size, p.where);
    builder.addFile("Tarvine.app", chunks::FileKind::Directory, 0755, 0, {}, {});
    builder.addFile("Tarvine.app/Current", chunks::FileKind::Symlink, 0777, linkSize, link, {link});
    auto built = builder.build();
    if (!built) {
        std::fprintf(stderr, "chunk_seeds: %s\n", built.error().message().c_str());
        std::exit(1);
    }
    return *built;
}

std::string codecSeed(chunks::Codec codec, std::uint32_t size, const std::vector<std::uint8_t>& stored) {
    std::string out(1, static_cast<char>(codec));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(size >> (8 * i)));
    out.append(stored.begin(), stored.end());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    fs::create_directories(dir / "manifest");
    fs::create_directories(dir / "chunk_codec");
    fs::create_directories(dir / "manifest_patch");

    int n = 0;
    for (bool twoPacks : {false, true}) {
        const auto m = sampleBuild(twoPacks);
        for (auto e : {chunks::ManifestEncoding::Plain, chunks::ManifestEncoding::Zstd})
            write(dir / "manifest" / ("build" + std::to_string(n++)), *chunks::serializeManifest(m, e));
    }
    // The held manifest's length, its bytes, and the patch to the next one.
    const std::string one = *chunks::serializeManifest(sampleBuild(false));
    const std::string two = *chunks::serializeManifest(sampleBuild(true));
    for (const auto& [name, from, to] : {std::tuple{"next", one, two}, std::tuple{"same", one, one}}) {
        std::string seed;
        for (int i = 0; i < 4; ++i) seed.push_back(static_cast<char>(from.size() >> (8 * i)));
        write(dir / "manifest_patch" / name, seed + from + *chunks::makeManifestPatch(from, to));
    }
    write(dir / "manifest" / "empty", *chunks::serializeManifest(chunks::BuildManifest{}, chunks::ManifestEncoding::Plain));

    chunks::ChunkEncoder encoder;
    for (bool text : {false, true}) {
        const auto data = bytes(4000, text, 3);
        const auto stored = encoder.encode(data);
        write(dir / "chunk_codec" / (text ? "zstd" : "raw"),
              codecSeed(stored.codec, static_cast<std::uint32_t>(data.size()), stored.bytes));
    }
    return 0;
}
