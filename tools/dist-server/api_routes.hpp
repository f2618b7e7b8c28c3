// The build API's addresses, and a text more than one of its routes answers.
#pragma once

#include <string_view>

namespace distserver {

inline constexpr std::string_view kUploadPath = "/dist/api/v1/builds/upload";
inline constexpr std::string_view kUploadsPath = "/dist/api/v1/builds/uploads";
inline constexpr std::string_view kDownloadPrefix = "/dist/api/v1/builds/download/";
inline constexpr std::string_view kIndexPrefix = "/dist/api/v1/builds/index/";
inline constexpr std::string_view kPublishManifestPath = "/dist/api/v1/builds/publish-manifest";
inline constexpr std::string_view kChunkQueryPath = "/dist/api/v1/chunks/query";
// Archives, indexes, manifests and packs by the digests in their names.
inline constexpr std::string_view kFilesPrefix = "/dist/files/";
inline constexpr std::string_view kBuildsPath = "/dist/api/v1/builds";
inline constexpr std::string_view kChannelsPath = "/dist/api/v1/channels";
inline constexpr std::string_view kChannelMovePath = "/dist/api/v1/channels/move";
inline constexpr const char* kPlatformProblem = "platform must be one of windows, macos, linux, webgl";

}  // namespace distserver
