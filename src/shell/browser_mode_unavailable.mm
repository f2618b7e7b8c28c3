// Browser mode runs its loop and its choosers on GLib and GTK, which the macOS
// build does not link. There, --serve says so instead of failing to build.
#include "shell/shell.hpp"

namespace shell {

namespace {

class BrowserModeUnavailable final : public Shell {
public:
    core::Status run(const bridge::WindowConfig&, Bridge&, const Hooks&) override {
        return core::fail("browser mode (--serve) is not part of the macOS build; run the launcher without it");
    }
};

}  // namespace

std::unique_ptr<Shell> makeBrowserShell(AssetTable, BrowserOptions) {
    return std::make_unique<BrowserModeUnavailable>();
}

}  // namespace shell
