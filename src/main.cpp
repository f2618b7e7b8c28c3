// tarvine-launcher            the launcher window
// tarvine-launcher --serve [--port N]
//                             browser mode: the page and the bridge on
//                             http://127.0.0.1:PORT/?token=TOKEN (printed once ready)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "app/window_config.hpp"
#include "frontend_assets.hpp"
#include "net/bundled_authorities.hpp"
#include "platform/app_bundle.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"

namespace {

struct Options {
    bool serve = false;
    int port = 0;
};

core::Result<Options> parseOptions(int argc, char** argv) {
    Options options;
    bool portGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--serve") {
            options.serve = true;
        } else if (arg == "--port") {
            if (i + 1 == argc) return core::fail("--port needs a number");
            const std::string value = argv[++i];
            std::size_t used = 0;
            int port = -1;
            try {
                port = std::stoi(value, &used);
            } catch (...) {
            }
            if (used != value.size() || port < 1 || port > 65535)
                return core::fail("invalid port \"" + value + "\": give a number from 1 to 65535");
            options.port = port;
            portGiven = true;
        } else {
            return core::fail("unknown argument \"" + std::string(arg) +
                              "\"; usage: tarvine-launcher [--serve [--port N]]");
        }
    }
    if (portGiven && !options.serve) return core::fail("--port needs --serve");
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that closes its connection must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A bundle on a player's Mac verifies TLS peers against the authorities it ships.
    net::setBundledAuthorities(platform::bundledResource("cacert.pem"));

    core::Status status;
    auto options = parseOptions(argc, argv);
    if (!options) {
        status = core::fail(options.error());
    } else {
        // Never destroyed: the process ends as soon as the shell returns, without
        // waiting for calls or background work still in flight.
        auto* service = new app::App();
        auto* table = new bridge::BindingTable();
        app::bindOperations(*table, *service);
        auto* bridge = new shell::Bridge(*table);

        auto shell = options->serve
                         ? shell::makeBrowserShell(frontend_assets::all(), shell::BrowserOptions{.port = options->port, .onReady = {}})
                         : shell::makeWindowShell(frontend_assets::all());
        const shell::Hooks hooks{
            .startup = [service](bridge::Context& ctx) { service->startup(ctx); },
            .shutdown = [service] { service->shutdown(); },
        };
        status = shell->run(app::launcherWindow(), *bridge, hooks);
    }
    // A launcher that could not start says why and ends with status 1, so a
    // script or a test that started it can tell; a quit after a run ends with 0.
    if (!status) std::cerr << "Error: " << status.error().message() << std::endl;
    std::fflush(nullptr);
    std::_Exit(status ? 0 : 1);
}
