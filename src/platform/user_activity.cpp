// On macOS the activity is NSProcessInfo's (user_activity.mm).
#ifndef __APPLE__
#include "platform/user_activity.hpp"

namespace platform {

std::unique_ptr<UserActivity> beginUserActivity(const std::string&) { return std::make_unique<UserActivity>(); }

}  // namespace platform
#endif
