// The reference distribution server: the build API the launcher speaks under
// /dist, and the launcher update files under /launcher.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "admin_keys.hpp"
#include "build_store.hpp"
#include "resumable_uploads.hpp"
#include "core/error.hpp"
#include "server_options.hpp"

namespace httplib { class Server; }

namespace distserver {

class DistServer {
public:
    // Opens the data directory, loads the admin keys and binds the address;
    // nothing is served until run().
    static core::Result<std::unique_ptr<DistServer>> create(const ServerOptions& options);
    ~DistServer();

    int port() const { return port_; }
    // "http://HOST:PORT", the address the server answers on.
    std::string address() const;

    // Serves until stop(), which may be called from any thread, also before
    // run() has begun.
    void run();
    void stop();

    const BuildStore& store() const { return *store_; }

private:
    DistServer() = default;
    void installRoutes();

    ServerOptions options_;
    AdminKeys keys_;
    std::unique_ptr<BuildStore> store_;
    std::unique_ptr<ResumableUploads> resumable_;
    std::unique_ptr<httplib::Server> http_;
    int port_ = 0;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> runEnded_{false};
};

}  // namespace distserver
