#include "updater/index_fetch.hpp"

#include "crypto/sha256.hpp"
#include "net/http_client.hpp"
#include "updater/digest.hpp"
#include "updater/version_segment.hpp"

namespace updater {

namespace {

constexpr const char* kPlatform = "macos";

}  // namespace

core::Result<archive::BuildIndex> fetchBuildIndex(const std::string& distServerURL, const std::string& version,
                                                  const std::string& expectedSha256, std::stop_token stop) {
    auto context = [](core::Error cause) { return core::wrapped("fetch build index", std::move(cause)); };
    net::Request request;
    request.url = distServerURL + "/api/v1/builds/index/" + kPlatform + "/" + versionSegment(version);
    auto response = net::fetch(request, stop, kBuildIndexLimit);
    if (!response) {
        if (response.error().is(core::ErrorKind::Canceled)) return core::fail(response.error());
        return context(response.error());
    }
    if (response->head.status != 200)
        return context(core::Error("server returned status " + std::to_string(response->head.status)));

    crypto::Sha256 digest;
    digest.update(std::span<const char>(response->body.data(), response->body.size()));
    const std::string actual = digest.finishHex();
    if (!sameDigest(expectedSha256, actual))
        return core::fail("build index digest mismatch: expected " + expectedSha256 + ", got " + actual);

    auto index = archive::parseIndex(response->body);
    if (!index) return core::fail(index.error());
    if (index->version != version || index->platform != kPlatform)
        return core::fail("build index describes " + index->version + " for " + index->platform + ", not " + version +
                          " for " + kPlatform);
    return std::move(*index);
}

}  // namespace updater
