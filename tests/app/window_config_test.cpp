// The window the launcher asks its shell for.
#include "app/window_config.hpp"

#include <gtest/gtest.h>

namespace {

TEST(WindowConfig, LauncherWindow) {
    const auto window = app::launcherWindow();
    EXPECT_EQ(window.title, "Tarvine Launcher");
    EXPECT_EQ(window.width, 1100);
    EXPECT_EQ(window.height, 700);
    // The window can never be made smaller than it opens.
    EXPECT_EQ(window.minWidth, window.width);
    EXPECT_EQ(window.minHeight, window.height);
    EXPECT_EQ(window.background.red, 6);
    EXPECT_EQ(window.background.green, 9);
    EXPECT_EQ(window.background.blue, 16);
    EXPECT_EQ(window.background.alpha, 255);
    EXPECT_TRUE(window.resizable);
    EXPECT_TRUE(window.centred);
    EXPECT_FALSE(window.developerTools);
    // macOS: the system's window buttons over a page that draws its own title bar.
    EXPECT_TRUE(window.mac.titleBarTransparent);
    EXPECT_TRUE(window.mac.titleHidden);
    EXPECT_TRUE(window.mac.fullSizeContent);
    EXPECT_EQ(window.mac.appearance, "NSAppearanceNameDarkAqua");
}

}  // namespace
