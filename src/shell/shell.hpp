// The desktop shell: runs the window (or browser mode) and the event loop,
// serves the page's calls through the bridge and runs the service's hooks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bridge/context.hpp"
#include "bridge/window_config.hpp"
#include "core/error.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"

namespace shell {

struct Hooks {
    std::function<void(bridge::Context&)> startup;  // run on a thread of its own; calls wait for it
    std::function<void()> shutdown;         // run once, after the event loop has ended
};

class Shell {
public:
    virtual ~Shell() = default;
    // Runs until the application quits and the shutdown hook has run. An error
    // means the shell could not start.
    virtual core::Status run(const bridge::WindowConfig& window, Bridge& bridge, const Hooks& hooks) = 0;
};

// The launcher window with a web view showing the embedded page: GTK and
// WebKitGTK on Linux, AppKit and WKWebView on macOS.
std::unique_ptr<Shell> makeWindowShell(AssetTable assets);

struct BrowserOptions {
    int port = 0;  // 0: any free port
    // Told the page's address once the server listens; by default it is printed on stdout.
    std::function<void(const std::string& url)> onReady;
    // A request's header must have arrived this long after the connection
    // began (or after its previous request ended); a trickled one is cut off.
    std::chrono::milliseconds headerDeadline{std::chrono::seconds(10)};
};
// The page and the bridge over HTTP on 127.0.0.1.
std::unique_ptr<Shell> makeBrowserShell(AssetTable assets, BrowserOptions options);

}  // namespace shell
