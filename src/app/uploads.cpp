// PLACEHOLDER: replaced by the real implementation of this area.
#include "app/app.hpp"

namespace app {
void App::makeUploader() {}
core::Status App::UploadBuild(const std::string&, const std::string&, const std::string&) { return core::fail("not implemented yet"); }
void App::CancelUpload() { uploadCancel_.cancel(); }
}  // namespace app
