// tarvine-dist-server: the reference distribution and launcher update server.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "admin_keys.hpp"
#include "dist_server.hpp"
#include "server_options.hpp"

namespace {

int hashKey() {
    std::string key(std::istreambuf_iterator<char>(std::cin), {});
    // One line ending is the terminal's or echo's, not part of the key.
    if (key.ends_with('\n')) key.pop_back();
    if (key.ends_with('\r')) key.pop_back();
    if (key.empty()) {
        std::fputs("hash-key: no key on standard input\n", stderr);
        return 2;
    }
    std::printf("%s\n", distserver::AdminKeys::hashLine(key).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "hash-key") return hashKey();
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(distserver::kServerUsage, stdout);
        return 0;
    }
    auto options = distserver::parseServerOptions(args);
    if (!options) {
        std::fprintf(stderr, "tarvine-dist-server: %s\n\n%s", options.error().message().c_str(), distserver::kServerUsage);
        return 2;
    }

    // Signals are taken by one thread, so no server thread is interrupted by them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto server = distserver::DistServer::create(*options);
    if (!server) {
        std::fprintf(stderr, "tarvine-dist-server: %s\n", server.error().message().c_str());
        return 1;
    }
    if (!options->adminKeysFile) {
        std::fputs("tarvine-dist-server: no --admin-keys given; uploads and the manifest are refused\n", stderr);
    }

    std::thread signalWaiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        (*server)->stop();
    });
    std::printf("listening on %s\n", (*server)->address().c_str());
    std::fflush(stdout);
    (*server)->run();
    signalWaiter.join();
    return 0;
}
