// A build manifest as a launcher receives it. What parses must serialise and
// parse again to the same manifest; a plain one must come back as the very
// bytes it was, since a manifest has exactly one byte string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chunks/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto manifest = chunks::parseManifest(input);
    if (!manifest) return 0;
    for (auto encoding : {chunks::ManifestEncoding::Plain, chunks::ManifestEncoding::Zstd}) {
        auto bytes = chunks::serializeManifest(*manifest, encoding);
        if (!bytes) std::abort();
        if (encoding == chunks::ManifestEncoding::Plain && input[5] == 0 && *bytes != input) std::abort();
        auto again = chunks::parseManifest(*bytes);
        if (!again || *again != *manifest) std::abort();
    }
    return 0;
}
