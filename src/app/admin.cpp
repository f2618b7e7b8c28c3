// PLACEHOLDER: replaced by the real implementation of this area.
#include "app/app.hpp"

namespace app {
void App::loadAdminKey() {}
bool App::SetAdminKey(const std::string&) { return false; }
bool App::IsAdmin() const { return false; }
}  // namespace app
