// The desktop shell: runs the window (or browser mode) and the event loop,
// serves the page's calls through the bridge and runs the service's hooks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"

namespace shell {

struct WindowConfig {
    std::string title;
    int width = 0;  // initial size, in points
    int height = 0;
    int minWidth = 0;
    int minHeight = 0;
    struct {
        std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
    } background;
    bool resizable = true;
    bool centred = true;
    bool developerTools = false;  // the web inspector
    // Title-bar settings only macOS has; other backends ignore them.
    struct {
        bool titleBarTransparent = false;
        bool titleHidden = false;
        bool fullSizeContent = false;  // the page extends under the title bar
        std::string appearance;        // an NSAppearance name; empty follows the system
    } mac;
};

struct Hooks {
    std::function<void(Context&)> startup;  // run on a thread of its own; calls wait for it
    std::function<void()> shutdown;         // run once, after the event loop has ended
};

class Shell {
public:
    virtual ~Shell() = default;
    // Runs until the application quits and the shutdown hook has run. An error
    // means the shell could not start.
    virtual core::Status run(const WindowConfig& window, Bridge& bridge, const Hooks& hooks) = 0;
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
