// Start-up: the data directory, the admin keys, then the HTTP side listening
// and serving before anyone is told the address.
#include "dist_server.hpp"

#include <csignal>
#include <cstdio>

#include "http_front.hpp"

namespace distserver {

DistServer::~DistServer() { front_.reset(); }

core::Result<std::unique_ptr<DistServer>> DistServer::create(const ServerOptions& options) {
    // A peer that goes away while we write must cost one connection, not the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<DistServer> server(new DistServer());
    server->options_ = options;
    if (options.adminKeysFile) {
        auto keys = AdminKeys::load(*options.adminKeysFile);
        if (!keys) return std::unexpected(keys.error());
        server->keys_ = std::move(*keys);
    }
    if (options.channelsFile) {
        auto channels = ChannelSet::load(*options.channelsFile);
        if (!channels) return std::unexpected(channels.error());
        server->channels_ = std::move(*channels);
    }
    auto store = BuildStore::open(options.dataDir, server->channels_.publicNames());
    if (!store) return std::unexpected(store.error());
    server->store_ = std::move(*store);
    server->store_->onPublish = options.onPublish;
    server->store_->chunkBuilds = options.chunkBuilds;
    // Every channel change is told, quiet or not: it is what players are served.
    server->store_->onChannelChange = [](const ChannelChange& change) {
        std::fprintf(stderr, "%s\n", describe(change).c_str());
    };
    server->resumable_ = std::make_unique<ResumableUploads>(*server->store_, options.maxUploadBytes, server->channels_);
    if (options.accessLog) {
        server->resumable_->onPublished = [](const Build& build) {
            std::fprintf(stderr, "published %s for %s: %lld bytes, sha256 %s\n", build.version.c_str(),
                         build.platform.c_str(), static_cast<long long>(build.size), build.sha256.c_str());
        };
    }

    server->front_ = std::make_unique<HttpFront>(server->options_, server->keys_, *server->store_, *server->resumable_,
                                                 server->channels_);
    if (auto started = server->front_->start(); !started) return std::unexpected(started.error());
    server->port_ = server->front_->port();
    // Only now: chunking what was published before takes as long as reading it.
    if (options.chunkBuilds) server->store_->startChunkingEarlierBuilds();
    return server;
}

std::string DistServer::address() const {
    const bool ipv6 = options_.host.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(port_);
}

void DistServer::run() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopRequested_; });
    lock.unlock();
    front_->stop();
}

void DistServer::stop() {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    changed_.notify_all();
}

}  // namespace distserver
