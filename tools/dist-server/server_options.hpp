// Command line of tarvine-dist-server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace distserver {

struct ServerOptions {
    std::filesystem::path dataDir;
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::optional<std::filesystem::path> adminKeysFile;
    std::optional<std::filesystem::path> launcherDir;
    // The release channels besides "live" (channel_set.hpp); without it only "live".
    std::optional<std::filesystem::path> channelsFile;
    std::string downloadBase;  // without trailing "/"; empty: archives are served directly
    std::uint64_t maxUploadBytes = std::uint64_t{16} << 30;
    std::size_t threads = 4;
    std::size_t maxConnections = 10000;
    std::size_t maxConnectionsPerAddress = 64;  // 0: no cap
    // Downloads sent through a buffer of their own at once (see FileBodies);
    // the rest go straight from the file. 32 buffers take 8 MiB.
    std::size_t bufferedDownloads = 32;
    // A request's header must have arrived this long after the connection
    // began (or after its previous request ended); a trickled one is cut off.
    std::chrono::seconds headerTimeout{10};
    // Nothing read or written for this long ends a connection.
    std::chrono::seconds idleTimeout{30};
    bool accessLog = true;
    // Builds are cut into chunks for launchers that patch inside files; off,
    // the server offers archives and indexes only, as before the chunk store
    // (builds already chunked keep their manifests).
    bool chunkBuilds = true;
    // Not on the command line: runs on the publishing thread as each publish
    // begins, before the build is sealed and indexed; tests hold a publish there.
    std::function<void()> onPublish;
};

// Parses the arguments after the program name.
core::Result<ServerOptions> parseServerOptions(std::span<const std::string_view> args);

// "123", "64K", "512M", "16G", "1T" (binary multiples).
core::Result<std::uint64_t> parseByteCount(std::string_view text);

extern const char* const kServerUsage;

}  // namespace distserver
