// The window the launcher asks its shell for: size, colour and title-bar
// settings. The entry point gets it from App and hands it to the shell.
#pragma once

#include <cstdint>
#include <string>

namespace bridge {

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

}  // namespace bridge
