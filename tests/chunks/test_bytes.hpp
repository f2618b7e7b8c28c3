// Reproducible fixture bytes for the chunk tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace chunks_test {

using Bytes = std::vector<std::uint8_t>;

// Bytes no compressor can shrink, the same for the same seed.
inline Bytes randomBytes(std::size_t size, std::uint64_t seed) {
    Bytes out(size);
    std::uint64_t x = seed * 0x9e3779b97f4a7c15 + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x >> 32);
    }
    return out;
}

// Words from a small vocabulary: compresses well, yet has no long repeats.
inline Bytes textBytes(std::size_t size, std::uint64_t seed) {
    static const char* const kWords[] = {"tarvine ", "launcher ", "chunk ", "build ", "the ", "of ", "river ",
                                         "stone ",   "light\n",   "patch ", "a ",     "and "};
    Bytes out;
    out.reserve(size);
    const Bytes pick = randomBytes(size, seed);
    for (std::size_t i = 0; out.size() < size; ++i) {
        for (const char* c = kWords[pick[i % pick.size()] % 12]; *c && out.size() < size; ++c)
            out.push_back(static_cast<std::uint8_t>(*c));
    }
    return out;
}

inline std::span<const std::uint8_t> asBytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace chunks_test
