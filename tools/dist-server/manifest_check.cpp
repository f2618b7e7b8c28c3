#include "manifest_check.hpp"

#include <optional>
#include <vector>

#include "chunks/chunk_codec.hpp"
#include "chunks/pack.hpp"

namespace distserver {
namespace fs = std::filesystem;

core::Status checkSentManifest(const chunks::BuildManifest& manifest, const ChunkCatalogue& catalogue,
                               const fs::path& packDir, std::stop_token stop) {
    std::vector<bool> published(manifest.packs.size());
    for (std::size_t i = 0; i < manifest.packs.size(); ++i) {
        const chunks::PackRef& pack = manifest.packs[i];
        const std::string name = crypto::toHex(pack.name);
        std::optional<std::uint64_t> length = catalogue.packLength(pack.name);
        published[i] = length.has_value();
        if (!length) {
            std::error_code ec;
            const auto size = fs::file_size(packDir / chunks::packFileName(pack.name), ec);
            if (ec) return core::fail("pack " + name + " is not on the server; upload it first");
            length = size;
        }
        if (*length != pack.length)
            return core::fail("pack " + name + " holds " + std::to_string(*length) + " bytes, the manifest says " +
                              std::to_string(pack.length));
    }

    std::vector<std::optional<chunks::PackReader>> readers(manifest.packs.size());
    chunks::ChunkDecoder decoder;
    for (const chunks::ChunkEntry& c : manifest.chunks) {
        if (stop.stop_requested()) return core::fail(core::canceled());
        const chunks::PackRef& pack = manifest.packs[c.pack];
        if (published[c.pack]) {
            const ChunkLocation claimed{.pack = pack.name,
                                        .packLength = pack.length,
                                        .offset = c.offset,
                                        .storedSize = c.storedSize,
                                        .size = c.size,
                                        .codec = c.codec};
            if (catalogue.find(c.sha256) == claimed) continue;
        }
        const std::string where = "chunk " + crypto::toHex(c.sha256) + " in pack " + crypto::toHex(pack.name);
        std::optional<chunks::PackReader>& reader = readers[c.pack];
        if (!reader) {
            auto opened = chunks::PackReader::open((packDir / chunks::packFileName(pack.name)).string());
            if (!opened) return core::wrapped(where, opened.error());
            reader.emplace(std::move(*opened));
        }
        auto stored = reader->read(c.offset, c.storedSize);
        if (!stored) return core::wrapped(where, stored.error());
        if (auto bytes = decoder.decode(c.codec, *stored, c.size, c.sha256); !bytes)
            return core::wrapped(where + " does not hold its bytes", bytes.error());
    }
    return {};
}

}  // namespace distserver
