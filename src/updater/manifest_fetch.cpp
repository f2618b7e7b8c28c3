#include "updater/manifest_fetch.hpp"

#include <cctype>

#include "chunks/manifest_patch.hpp"
#include "core/platform_word.hpp"
#include "net/http_client.hpp"
#include "updater/digest.hpp"

namespace updater {

namespace {

// The manifest `name` made from the held one and its patch; nothing when
// there is no patch or it does not make that manifest.
core::Result<std::optional<FetchedManifest>> patchedManifest(const std::string& filesUrl, const std::string& name,
                                                             const std::string& version, const HeldManifest& held,
                                                             std::stop_token stop) {
    net::Request request;
    request.url = filesUrl + chunks::manifestPatchName(name, held.sha256);
    // A patch is never larger than the manifest it makes.
    auto response = net::fetch(request, stop, chunks::kMaxManifestSize);
    if (!response) {
        if (response.error().is(core::ErrorKind::Canceled)) return core::fail(response.error());
        return std::optional<FetchedManifest>{};
    }
    if (response->head.status != 200) return std::optional<FetchedManifest>{};
    auto bytes = chunks::applyManifestPatch(held.bytes, response->body);
    if (!bytes) return std::optional<FetchedManifest>{};
    auto manifest = manifestIn(*bytes, name, version);
    if (!manifest) return std::optional<FetchedManifest>{};
    return std::optional<FetchedManifest>(FetchedManifest{std::move(*manifest), std::move(*bytes), true});
}

}  // namespace

core::Result<chunks::BuildManifest> manifestIn(const std::string& bytes, const std::string& name,
                                               const std::string& version) {
    const std::string actual = crypto::toHex(crypto::sha256(bytes));
    if (actual != name) return core::fail("build manifest digest mismatch: expected " + name + ", got " + actual);
    auto manifest = chunks::parseManifest(bytes);
    if (!manifest) return core::wrapped("damaged build manifest", manifest.error());
    if (manifest->version != version || manifest->platform != core::kPlatformWord)
        return core::fail("build manifest describes " + manifest->version + " for " + manifest->platform + ", not " +
                          version + " for " + core::kPlatformWord);
    return std::move(*manifest);
}

std::string filesUrlOf(const std::string& distServerURL) { return distServerURL + "/files/"; }

core::Result<FetchedManifest> fetchManifest(const std::string& distServerURL, const std::string& version,
                                            const std::string& sha256, const HeldManifest* held,
                                            std::stop_token stop) {
    auto context = [](core::Error cause) { return core::wrapped("fetch build manifest", std::move(cause)); };
    const std::string name = lowerHex(sha256);
    // The names go into addresses: only digests may.
    if (!crypto::sha256FromHex(name)) return core::fail("invalid build manifest digest \"" + sha256 + "\"");
    if (held && crypto::sha256FromHex(held->sha256) && held->sha256 != name) {
        auto patched = patchedManifest(filesUrlOf(distServerURL), name, version, *held, stop);
        if (!patched) return core::fail(patched.error());
        if (*patched) return std::move(**patched);
    }

    net::Request request;
    request.url = filesUrlOf(distServerURL) + name + ".manifest";
    auto response = net::fetch(request, stop, chunks::kMaxManifestSize);
    if (!response) {
        if (response.error().is(core::ErrorKind::Canceled)) return core::fail(response.error());
        return context(response.error());
    }
    if (response->head.status != 200)
        return context(core::Error("server returned status " + std::to_string(response->head.status)));
    auto manifest = manifestIn(response->body, name, version);
    if (!manifest) return core::fail(manifest.error());
    return FetchedManifest{std::move(*manifest), std::move(response->body), false};
}

}  // namespace updater
