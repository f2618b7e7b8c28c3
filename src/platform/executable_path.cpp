/*
 * Records the working directory, the executable's path and the path used at start once, and
 * answers later queries from that record. The capture runs during static initialization, or
 * earlier if another initializer asks first. The directory is read before the executable because a
 * relative executable path is joined to it. Failures are recorded too and returned on every call,
 * without a retry.
 */
#include "platform/executable_path.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif
#ifdef __linux__
#include <sys/auxv.h>
#endif

namespace platform {
namespace {

// The directory and the executable carry separate results, so failing to read one need not lose
// the other.
struct StartState {
    core::Result<std::string> cwd;
    core::Result<std::string> exe;
    std::string asStarted;
};

core::Result<std::string> readWorkingDirectory() {
    std::vector<char> buffer(PATH_MAX);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        // ERANGE means the buffer is too small, so it is doubled and the call repeated; any other
        // error ends the loop.
        if (errno != ERANGE) return core::fail(std::string("getwd: ") + std::strerror(errno));
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data());
}

std::string reportedExecutable(std::string& error) {
#if defined(__APPLE__)
    uint32_t size = 0;
    // With a size of 0 this call fails on purpose and stores the needed size, terminator included,
    // for the second call.
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) {
        error = "cannot determine the executable's path";
        return {};
    }
    // Cuts the terminator and any unused tail, which would otherwise count as part of the string.
    path.resize(std::strlen(path.c_str()));
    return path;
#elif defined(__linux__)
    std::vector<char> buffer(PATH_MAX);
    while (true) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            error = std::string("readlink /proc/self/exe: ") + std::strerror(errno);
            return {};
        }
        // readlink cuts long targets silently and adds no terminator. A result that fills the
        // buffer may be cut, so 4096 bytes in a 4096-byte buffer leads to another try with 8192.
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
#else
    error = "cannot determine the executable's path on this system";
    return {};
#endif
}

std::string startedAs() {
#if defined(__APPLE__)
    std::string ignored;
    return reportedExecutable(ignored);
#elif defined(__linux__)
    // The file name handed to execve: relative when started as ./launcher.
    auto name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    // getauxval gives 0 when the entry is absent, which becomes an empty string here.
    return name ? std::string(name) : std::string();
#else
    return {};
#endif
}

StartState capture() {
    StartState s;
    s.cwd = readWorkingDirectory();
    std::string error;
    std::string exe = reportedExecutable(error);
    if (!error.empty()) {
        s.exe = core::fail(error);
    } else if (!exe.empty() && exe.front() != '/') {
        // With the directory /home/me, "./launcher" becomes "/home/me/./launcher"; the dot stays.
        // Without a directory, its error becomes the executable's error.
        if (s.cwd)
            s.exe = *s.cwd + "/" + exe;
        else
            s.exe = core::fail(s.cwd.error());
    } else {
        s.exe = exe;
    }
    s.asStarted = startedAs();
    return s;
}

const StartState& startState() {
    // A function-local static is initialized on first use, exactly once even with several threads,
    // so initializers in other files can call in before this file's own have run.
    static const StartState state = capture();
    return state;
}

// Taken while the program loads.
[[maybe_unused]] const StartState& capturedAtLoad = startState();

}  // namespace

core::Result<std::string> startupWorkingDirectory() { return startState().cwd; }
core::Result<std::string> executablePath() { return startState().exe; }
std::string executablePathAsStarted() { return startState().asStarted; }

}  // namespace platform
