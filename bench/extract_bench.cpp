// Extraction benchmark driver, used by bench/extract.sh.
//
//   bench_extract make ARCHIVE [SCALE]   writes a game-like archive: many small
//                                        text files and a few large files that
//                                        mix compressible and incompressible
//                                        blocks; SCALE 1.0 is about 2 GiB
//   bench_extract extract ARCHIVE DEST [THREADS]
//                                        runs the launcher's extraction (with
//                                        THREADS writer threads if given) and
//                                        prints "seconds entries" on stdout
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "support/zip_builder.hpp"
#include "updater/extract.hpp"

namespace {

// Each step, an xor with a right shift or a multiplication by an odd constant, can be undone
// modulo 2^64, so two different inputs cannot give the same result. Zero maps to zero, which is
// why makeBlock adds 1 before it mixes.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// Has to stay a multiple of 8: the noise loop in makeBlock copies 8 bytes at a time without
// checking the end of the buffer.
constexpr std::size_t kBlock = 4096;

// One 4 KiB block of either words (deflates about three to one) or noise
// (does not deflate), chosen and seeded by the block's number.
void makeBlock(std::uint64_t seed, std::uint64_t block, bool noisy, char* out) {
    static const char* const words[] = {"texture", "mesh",   "shader", "level", "sound", "player", "enemy",
                                        "vertex",  "normal", "light",  "scene", "quest", "item",   "spawn",
                                        "the",     "of",     "and",    "with",  "tile",  "atlas",  "frame"};
    // The state depends on seed and block number alone, so a block comes out the same whichever
    // order or piece size the content is read in.
    std::uint64_t state = mix(seed * 0x9e3779b97f4a7c15ULL + block + 1);
    if (noisy) {
        for (std::size_t i = 0; i < kBlock; i += 8) {
            state = mix(state + 1);
            std::memcpy(out + i, &state, 8);
        }
        return;
    }
    std::size_t at = 0;
    while (at < kBlock) {
        state = mix(state + 1);
        // Separate parts of one state drive the choices: the whole value modulo the word count
        // picks the word, and the bits from 20, 32 and 40 up decide separator, number and digits.
        const char* w = words[state % (sizeof(words) / sizeof(words[0]))];
        std::size_t len = std::strlen(w);
        // The block's end may cut a word short, so every byte written here and below is checked
        // against kBlock.
        for (std::size_t i = 0; i < len && at < kBlock; ++i) out[at++] = w[i];
        if (at < kBlock) out[at++] = (state >> 20) % 11 == 0 ? '\n' : ' ';
        if (at < kBlock && (state >> 32) % 5 == 0) {
            // With a null buffer snprintf returns the length without the terminator. The value
            // stays below 100000, so at most five digits go into the 16 bytes.
            int digits = std::snprintf(nullptr, 0, "%u", static_cast<unsigned>(state >> 40) % 100000);
            char number[16];
            std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(state >> 40) % 100000);
            for (int i = 0; i < digits && at < kBlock; ++i) out[at++] = number[i];
            if (at < kBlock) out[at++] = ' ';
        }
    }
}

testing_support::GeneratedContent content(std::uint64_t seed, std::uint64_t size, bool withNoise) {
    // Seed and noise flag are captured by value because the returned generator is used after this
    // call has ended.
    return {size, [seed, withNoise](std::uint64_t offset, char* out, std::size_t n) {
                char block[kBlock];
                while (n > 0) {
                    std::uint64_t index = offset / kBlock;
                    // A read may start and end inside a block. For offset 5000 and n 8000 the loop
                    // takes 3192 bytes of block 1 from position 904, 4096 of block 2, then 712 of
                    // block 3.
                    std::size_t within = static_cast<std::size_t>(offset % kBlock);
                    // Large files alternate 1 MiB runs of text and noise.
                    bool noisy = withNoise && (index / 256) % 2 == 1;
                    makeBlock(seed, index, noisy, block);
                    std::size_t take = std::min(n, kBlock - within);
                    std::memcpy(out, block + within, take);
                    out += take;
                    offset += take;
                    n -= take;
                }
            }};
}

int make(const char* path, double scale) {
    testing_support::ZipBuilder zip;
    zip.directory("Tarvine.app/");
    zip.directory("Tarvine.app/Contents/");
    zip.directory("Tarvine.app/Contents/MacOS/");
    zip.unixFile("Tarvine.app/Contents/MacOS/Tarvine", std::string(200000, 'x'), 0755);
    const int smallFiles = static_cast<int>(30000 * scale);
    for (int i = 0; i < smallFiles; ++i) {
        // The folder entry is written just before its first file: i = 500 adds pack1, and files
        // 500 to 999 follow into it.
        if (i % 500 == 0) zip.directory("Tarvine.app/Contents/Resources/pack" + std::to_string(i / 500) + "/");
        std::uint64_t size = 512 + mix(i) % (32 * 1024);  // 0.5 to 32.5 KiB
        zip.generated("Tarvine.app/Contents/Resources/pack" + std::to_string(i / 500) + "/asset" + std::to_string(i) +
                          ".txt",
                      content(i, size, false));
    }
    // Six files of this size make 2520 MiB before compression at scale 1.0. Their seeds start at
    // 1000000, clear of the small files' seeds, which end at 29999 at that scale.
    const std::uint64_t large = static_cast<std::uint64_t>(420.0 * 1024 * 1024 * scale);
    for (int i = 0; i < 6; ++i)
        zip.generated("Tarvine.app/Contents/Resources/world" + std::to_string(i) + ".pak",
                      content(1000000 + i, large, true));
    zip.write(path);
    return 0;
}

int extract(const char* archive, const char* destination, int threads) {
    std::int64_t entries = 0;
    // Each report overwrites the last, so the second number printed is TotalBytes of the final
    // report, or 0 if none came.
    auto record = [&](const updater::Progress& p) { entries = p.TotalBytes; };
    auto start = std::chrono::steady_clock::now();
    // A negative count means no THREADS argument was given and takes the default entry point; zero
    // is passed on as it is.
    auto result = threads < 0 ? updater::Extract({}, archive, destination, record)
                              : updater::extractWithThreads({}, archive, destination, record,
                                                            static_cast<unsigned>(threads));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
        std::fprintf(stderr, "extraction failed: %s\n", result.error().message().c_str());
        return 1;
    }
    std::printf("%.3f %lld\n", seconds, static_cast<long long>(entries));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "make") return make(argv[2], argc >= 4 ? std::atof(argv[3]) : 1.0);
    if ((argc == 4 || argc == 5) && std::string_view(argv[1]) == "extract")
        return extract(argv[2], argv[3], argc == 5 ? std::atoi(argv[4]) : -1);
    std::fprintf(stderr, "usage: %s make ARCHIVE [SCALE] | extract ARCHIVE DEST [THREADS]\n", argv[0]);
    return 2;
}
