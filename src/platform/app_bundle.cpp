/*
 * Works out from the executable's path whether the process runs inside a macOS application bundle,
 * and finds resource files there. The path is first matched by its folder names, then checked on
 * disk, and the result says whether the bundle is signed and translocated. For the running process
 * the system is also asked about translocation. Nothing is cached except the looked-up system
 * function, so each call looks at the disk again.
 */
#include "platform/app_bundle.hpp"

#include <filesystem>
#include <string_view>

#include "platform/executable_path.hpp"

#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#include <dlfcn.h>
#endif

namespace platform {
namespace {

namespace fs = std::filesystem;

#ifdef __APPLE__
// SecTranslocateIsTranslocatedURL (Security, macOS 10.12) is not in the SDK's
// headers; it is looked up rather than declared.
bool systemSaysTranslocated(const std::string& path) {
    using IsTranslocated = Boolean (*)(CFURLRef, bool*, CFErrorRef*);
    // Looked up once per process. Where the symbol is missing, the answer is simply "not
    // translocated".
    static const auto ask = reinterpret_cast<IsTranslocated>(::dlsym(RTLD_DEFAULT, "SecTranslocateIsTranslocatedURL"));
    if (!ask) return false;
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.data()),
                                                           static_cast<CFIndex>(path.size()), true);
    if (!url) return false;
    bool translocated = false;
    const bool answered = ask(url, &translocated, nullptr);
    CFRelease(url);
    return answered && translocated;
}
#endif

}  // namespace

std::optional<AppBundle> bundleAround(const std::string& executable) {
    const fs::path macos = fs::path(executable).parent_path();
    const fs::path contents = macos.parent_path();
    const fs::path bundle = contents.parent_path();
    const std::string name = bundle.filename().string();
    // /Applications/Demo.app/Contents/MacOS/demo passes with the name "Demo.app"; a folder called
    // just ".app" has four characters and is turned down.
    if (macos.filename() != "MacOS" || contents.filename() != "Contents" || name.size() <= 4 ||
        !name.ends_with(".app"))
        return std::nullopt;
    std::error_code ec;
    // The error_code overloads make an unreadable or missing folder count as "no" instead of
    // throwing.
    if (!fs::is_directory(contents, ec)) return std::nullopt;
    AppBundle found;
    found.path = bundle.string();
    found.signedWhole = fs::is_regular_file(contents / "_CodeSignature" / "CodeResources", ec);
    // Where Gatekeeper puts the randomized copies: .../AppTranslocation/UUID/d/NAME.app
    for (const auto& part : bundle) {
        // Whole path components are compared, so a folder whose name merely contains this word
        // does not match.
        if (part == "AppTranslocation") found.translocated = true;
    }
    return found;
}

std::optional<AppBundle> runningBundle() {
#ifdef __APPLE__
    auto executable = executablePath();
    if (!executable) return std::nullopt;
    auto bundle = bundleAround(*executable);
    // The system is asked only when the path has not already settled it; its answer can set the
    // flag but never clear one.
    if (bundle && !bundle->translocated) bundle->translocated = systemSaysTranslocated(bundle->path);
    return bundle;
#else
    return std::nullopt;
#endif
}

std::optional<std::string> bundledResource(const std::string& name) {
    auto bundle = runningBundle();
    if (!bundle) return std::nullopt;
    const fs::path file = fs::path(bundle->path) / "Contents" / "Resources" / name;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    return file.string();
}

}  // namespace platform
