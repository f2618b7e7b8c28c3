// PLACEHOLDER: replaced by the real implementation of this area.
#include "app/app.hpp"

namespace app {
void App::makeUpdater() {}
core::Result<UpdateInfo> App::CheckForUpdate() { return core::fail("not implemented yet"); }
core::Status App::StartDownload() { return core::fail("not implemented yet"); }
void App::CancelDownload() { downloadCancel_.cancel(); }
void App::DiscardDownload() { downloadCancel_.cancel(); }
}  // namespace app
