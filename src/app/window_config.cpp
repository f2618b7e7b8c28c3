#include "app/window_config.hpp"

namespace app {

bridge::WindowConfig launcherWindow() {
    bridge::WindowConfig window;
    window.title = "Tarvine Launcher";
    // The window cannot be made smaller than it opens.
    window.width = window.minWidth = 1100;
    window.height = window.minHeight = 700;
    window.background = {6, 9, 16, 255};
    window.resizable = true;
    window.centred = true;
    window.developerTools = false;
    // The page draws the title-bar area itself; only the system's window buttons show.
    window.mac.titleBarTransparent = true;
    window.mac.titleHidden = true;
    window.mac.fullSizeContent = true;
    window.mac.appearance = "NSAppearanceNameDarkAqua";
    return window;
}

}  // namespace app
