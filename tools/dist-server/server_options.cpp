#include "server_options.hpp"

#include <charconv>

namespace distserver {

const char* const kServerUsage =
    "usage: tarvine-dist-server --data DIR --listen HOST:PORT [--admin-keys FILE]\n"
    "                          [--channels FILE] [--launcher-dir DIR] [--download-base URL]\n"
    "                          [--max-upload-size BYTES] [--threads N] [--max-connections N]\n"
    "                          [--max-connections-per-address N] [--buffered-downloads N]\n"
    "                          [--header-timeout SECONDS] [--idle-timeout SECONDS] [--quiet]\n"
    "                          [--no-chunks]\n"
    "       tarvine-dist-server hash-key < key\n"
    "\n"
    "  --data DIR             published builds and their archives (created if missing)\n"
    "  --listen HOST:PORT     address to serve on; port 0 picks a free one ([::1]:PORT for IPv6)\n"
    "  --admin-keys FILE      one line per admin key: its SHA-256 as printed by hash-key;\n"
    "                         without it, uploads and the manifest are refused\n"
    "  --channels FILE        release channels besides live: one per line, NAME for a public\n"
    "                         one, NAME private HASH for one that needs an access code\n"
    "                         (HASH: the code's SHA-256 as printed by hash-key)\n"
    "  --launcher-dir DIR     serves launcher-version.json, Tarvine-Launcher-macos-update and\n"
    "                         Tarvine-Launcher-macos-update.sig from DIR under /launcher\n"
    "  --download-base URL    answers downloads with a redirect to URL/<sha256>.zip, for a\n"
    "                         static origin or CDN holding a copy of DIR/archives\n"
    "  --max-upload-size N    largest accepted upload body (default 16G; K, M, G, T suffixes)\n"
    "  --threads N            event threads serving the connections (default 4)\n"
    "  --max-connections N    connections held at once; more are answered 503 (default 10000)\n"
    "  --max-connections-per-address N\n"
    "                         connections from one address (default 64; 0: no cap, as\n"
    "                         behind a proxy, where every connection comes from it)\n"
    "  --buffered-downloads N downloads read through a 256 KiB buffer of their own at once\n"
    "                         (default 32); the rest, and all with 0, go straight from the\n"
    "                         file (sendfile), which spares the server's CPU a copy\n"
    "  --header-timeout SECONDS\n"
    "                         a request's header must arrive within this (default 10)\n"
    "  --idle-timeout SECONDS a connection with nothing read or written for this long is\n"
    "                         ended (default 30)\n"
    "  --quiet                no access log on standard error\n"
    "  --no-chunks            builds are not cut into chunks: launchers get archives and\n"
    "                         indexes only (builds chunked before keep their manifests)\n";

namespace {

// The whole text must be digits. from_chars takes no sign or leading blank for an unsigned type,
// stops early at "12x", which the end check catches, and reports a value past 64 bits through ec.
core::Result<std::uint64_t> parseUnsigned(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return core::fail("not a number: " + std::string(text));
    return value;
}

// Fills in host and port once both have passed, so a refused text leaves the options as they were.
core::Status parseListen(std::string_view text, ServerOptions& options) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return core::fail("--listen expects HOST:PORT or [IPV6]:PORT");
        // For "[::1]:8080" the "]:" is found at 4, so the host is the 3 characters from 1, "::1",
        // and the port starts at 6. The brackets are dropped.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // First and last colon must be the same one. An IPv6 address without brackets has several,
        // and where its port begins could not be told.
        if (colon == std::string_view::npos || text.find(':') != colon) return core::fail("--listen expects HOST:PORT or [IPV6]:PORT");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    auto number = parseUnsigned(port);
    // Port 0 passes, as it asks for a free port; an empty host, as in ":8080", does not.
    if (host.empty() || !number || *number > 65535) return core::fail("--listen expects HOST:PORT with a port from 0 to 65535");
    options.host = std::string(host);
    options.port = static_cast<int>(*number);
    return {};
}

}  // namespace

// Reads a number with an optional binary suffix in either letter case: "64K" is 64 * 1024 = 65536.
// A suffix alone leaves no digits and is refused as not a number.
core::Result<std::uint64_t> parseByteCount(std::string_view text) {
    std::uint64_t multiplier = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K': case 'k': multiplier = std::uint64_t{1} << 10; break;
            case 'M': case 'm': multiplier = std::uint64_t{1} << 20; break;
            case 'G': case 'g': multiplier = std::uint64_t{1} << 30; break;
            case 'T': case 't': multiplier = std::uint64_t{1} << 40; break;
            default: break;
        }
        // A multiplier other than 1 means a suffix was seen; without one, the last character
        // belongs to the number.
        if (multiplier != 1) text.remove_suffix(1);
    }
    auto value = parseUnsigned(text);
    if (!value) return value;
    // Dividing the limit avoids the overflow that multiplying first would cause: with T, 16777215
    // is the largest count that fits, and 16777216 would be 2^64.
    if (*value > UINT64_MAX / multiplier) return core::fail("size too large: " + std::string(text));
    return *value * multiplier;
}

core::Result<ServerOptions> parseServerOptions(std::span<const std::string_view> args) {
    ServerOptions options;
    bool haveData = false;
    bool haveListen = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view name = args[i];
        std::optional<std::string_view> inlineValue;
        if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
            inlineValue = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        auto value = [&]() -> core::Result<std::string_view> {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) return core::fail(std::string(name) + " needs a value");
            return args[++i];
        };

        if (name == "--quiet") {
            options.accessLog = false;
            continue;
        }
        if (name == "--no-chunks") {
            options.chunkBuilds = false;
            continue;
        }
        auto v = value();
        if (!v) return std::unexpected(v.error());
        if (name == "--data") {
            options.dataDir = std::string(*v);
            haveData = !v->empty();
        } else if (name == "--listen") {
            if (auto st = parseListen(*v, options); !st) return std::unexpected(st.error());
            haveListen = true;
        } else if (name == "--admin-keys") {
            options.adminKeysFile = std::string(*v);
        } else if (name == "--channels") {
            options.channelsFile = std::string(*v);
        } else if (name == "--launcher-dir") {
            options.launcherDir = std::string(*v);
        } else if (name == "--download-base") {
            std::string base(*v);
            if (!base.starts_with("http://") && !base.starts_with("https://"))
                return core::fail("--download-base must be an http:// or https:// address");
            while (base.ends_with('/')) base.pop_back();
            options.downloadBase = base;
        } else if (name == "--max-upload-size") {
            auto bytes = parseByteCount(*v);
            if (!bytes) return core::wrapped("--max-upload-size", bytes.error());
            options.maxUploadBytes = *bytes;
        } else if (name == "--threads") {
            auto n = parseUnsigned(*v);
            if (!n || *n == 0 || *n > 4096) return core::fail("--threads expects a number from 1 to 4096");
            options.threads = static_cast<std::size_t>(*n);
        } else if (name == "--max-connections") {
            auto n = parseUnsigned(*v);
            if (!n || *n == 0 || *n > 1000000) return core::fail("--max-connections expects a number from 1 to 1000000");
            options.maxConnections = static_cast<std::size_t>(*n);
        } else if (name == "--max-connections-per-address") {
            auto n = parseUnsigned(*v);
            if (!n || *n > 1000000)
                return core::fail("--max-connections-per-address expects a number from 0 (no cap) to 1000000");
            options.maxConnectionsPerAddress = static_cast<std::size_t>(*n);
        } else if (name == "--buffered-downloads") {
            auto n = parseUnsigned(*v);
            if (!n || *n > 4096) return core::fail("--buffered-downloads expects a number from 0 to 4096");
            options.bufferedDownloads = static_cast<std::size_t>(*n);
        } else if (name == "--header-timeout" || name == "--idle-timeout") {
            auto n = parseUnsigned(*v);
            if (!n || *n == 0 || *n > 3600) return core::fail(std::string(name) + " expects seconds from 1 to 3600");
            auto& limit = name == "--header-timeout" ? options.headerTimeout : options.idleTimeout;
            limit = std::chrono::seconds(*n);
        } else {
            return core::fail("unknown option " + std::string(name));
        }
    }
    if (!haveData) return core::fail("--data DIR is required");
    if (!haveListen) return core::fail("--listen HOST:PORT is required");
    return options;
}

}  // namespace distserver
