// Telling the system that work the user is waiting for is under way. A
// download, an upload, a check of the installed files or a launcher update
// goes on while the window is hidden or the screen idles; on macOS, App Nap
// would otherwise slow a hidden window's process down to a trickle.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

// Held while the work runs; the system is told it has ended when this is destroyed.
class UserActivity {
public:
    virtual ~UserActivity() = default;
};

// macOS: a user-initiated activity of NSProcessInfo (no App Nap, no idle
// sleep). Elsewhere there is nothing to tell, and nothing is held.
std::unique_ptr<UserActivity> beginUserActivity(const std::string& reason);

// How the service begins one; tests pass their own.
using UserActivityStarter = std::function<std::unique_ptr<UserActivity>(const std::string& reason)>;

}  // namespace platform
