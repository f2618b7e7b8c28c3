#include "updater/manifest_fetch.hpp"

#include <cctype>

#include "core/platform_word.hpp"
#include "net/http_client.hpp"
#include "updater/digest.hpp"

namespace updater {

std::string filesUrlOf(const std::string& distServerURL) { return distServerURL + "/files/"; }

core::Result<chunks::BuildManifest> fetchManifest(const std::string& distServerURL, const std::string& version,
                                                  const std::string& sha256, std::stop_token stop) {
    auto context = [](core::Error cause) { return core::wrapped("fetch build manifest", std::move(cause)); };
    std::string name = sha256;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The name goes into the address: only a digest may.
    if (!chunks::digestFromHex(name)) return core::fail("invalid build manifest digest \"" + sha256 + "\"");
    net::Request request;
    request.url = filesUrlOf(distServerURL) + name + ".manifest";
    auto response = net::fetch(request, stop, chunks::kMaxManifestSize);
    if (!response) {
        if (response.error().is(core::ErrorKind::Canceled)) return core::fail(response.error());
        return context(response.error());
    }
    if (response->head.status != 200)
        return context(core::Error("server returned status " + std::to_string(response->head.status)));

    const std::string actual = chunks::toHex(chunks::sha256Of(response->body));
    if (actual != name) return core::fail("build manifest digest mismatch: expected " + name + ", got " + actual);
    auto manifest = chunks::parseManifest(response->body);
    if (!manifest) return core::wrapped("damaged build manifest", manifest.error());
    if (manifest->version != version || manifest->platform != core::kPlatformWord)
        return core::fail("build manifest describes " + manifest->version + " for " + manifest->platform + ", not " +
                          version + " for " + core::kPlatformWord);
    return std::move(*manifest);
}

}  // namespace updater
