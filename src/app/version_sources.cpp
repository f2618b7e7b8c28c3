// PLACEHOLDER: replaced by the real implementation of this area.
#include "app/app.hpp"

namespace app {
core::Result<std::string> App::SelectFile() { return core::fail("not implemented yet"); }
core::Result<std::string> App::SelectVersionFile() { return core::fail("not implemented yet"); }
std::string App::GetVersionFilePath() const { return {}; }
std::string App::ReadBuildVersion() const { return {}; }
std::string App::DetectVersionFromZip(const std::string&) const { return {}; }
}  // namespace app
