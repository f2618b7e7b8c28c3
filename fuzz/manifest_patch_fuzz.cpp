// A manifest patch as a launcher receives it, applied to the manifest it
// holds. The input is a 4-byte little-endian length, that many bytes of the
// held manifest, then the patch. What applies must stay within the limit,
// and a patch made back from the same held bytes must give the same result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chunks/manifest_patch.hpp"

namespace {
// Far below a real manifest's limit, so that a run stays quick; the bound is what counts.
constexpr std::size_t kLimit = 1u << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t declared = data[0] | std::size_t{data[1]} << 8 | std::size_t{data[2]} << 16 | std::size_t{data[3]} << 24;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
    const std::string_view held = rest.substr(0, std::min(declared, rest.size()));
    const std::string_view patch = rest.substr(held.size());
    auto made = chunks::applyManifestPatch(held, patch, kLimit);
    if (!made) return 0;
    if (made->size() > kLimit) std::abort();
    auto again = chunks::makeManifestPatch(held, *made, 1);
    if (!again) std::abort();
    auto back = chunks::applyManifestPatch(held, *again, kLimit);
    if (!back || *back != *made) std::abort();
    return 0;
}
