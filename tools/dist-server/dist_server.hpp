// The reference distribution server: the build API the launcher speaks under
// /dist, and the launcher update files under /launcher.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "admin_keys.hpp"
#include "build_store.hpp"
#include "channel_set.hpp"
#include "resumable_uploads.hpp"
#include "core/error.hpp"
#include "server_options.hpp"

namespace distserver {

class HttpFront;

class DistServer {
public:
    // Opens the data directory, loads the admin keys, listens on the address
    // and serves: a server that cannot serve fails here, before anyone is
    // told its address.
    static core::Result<std::unique_ptr<DistServer>> create(const ServerOptions& options);
    ~DistServer();

    int port() const { return port_; }
    // "http://HOST:PORT", the address the server answers on.
    std::string address() const;

    // Returns after stop(), which may be called from any thread, also before
    // run() has begun, once every connection is closed.
    void run();
    void stop();

    const BuildStore& store() const { return *store_; }

private:
    DistServer() = default;

    ServerOptions options_;
    AdminKeys keys_;
    ChannelSet channels_;
    std::unique_ptr<BuildStore> store_;
    std::unique_ptr<ResumableUploads> resumable_;
    std::unique_ptr<HttpFront> front_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopRequested_ = false;
};

}  // namespace distserver
