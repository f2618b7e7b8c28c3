// The application bundle the launcher runs from, on macOS: NAME.app with the
// executable in Contents/MacOS.
#pragma once

#include <optional>
#include <string>

namespace platform {

struct AppBundle {
    std::string path;  // .../NAME.app
    // Signed as a whole (Contents/_CodeSignature): replacing the executable
    // alone would break the seal, so an update replaces the bundle.
    bool signedWhole = false;
    // Gatekeeper runs a quarantined app that has not been moved from where it
    // was unpacked from a randomized, read-only copy: nothing there can be
    // replaced until the user moves the app (to Applications, say).
    bool translocated = false;
};

// The bundle around `executable` when it lies at NAME.app/Contents/MacOS/FILE,
// from what is on disk (no system is asked whether the copy is translocated,
// beyond the folder Gatekeeper uses for that).
std::optional<AppBundle> bundleAround(const std::string& executable);

// The running launcher's bundle. macOS only: elsewhere there is none, and the
// launcher replaces its executable alone.
std::optional<AppBundle> runningBundle();

// The file NAME in the running bundle's Contents/Resources, when it exists.
std::optional<std::string> bundledResource(const std::string& name);

}  // namespace platform
