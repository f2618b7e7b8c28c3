// What the desktop shell offers the service: events to the page, window
// operations and dialogs. The service depends on this interface only; each
// shell backend (window, browser mode) and the tests provide one.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace bridge {

// Sends events to every subscriber in the page.
class Emitter {
public:
    virtual ~Emitter() = default;
    virtual void emit(const std::string& name) = 0;
    virtual void emit(const std::string& name, const nlohmann::json& arg) = 0;
};

struct FileFilter {
    std::string displayName;  // e.g. "Zip Archives (*.zip)"
    std::string pattern;      // e.g. "*.zip"; several patterns separated by ";"
};

struct DirectoryDialog {
    std::string title;
    std::string startDirectory;  // empty: the chooser's own default
    bool showHiddenFiles = false;
    bool canCreateDirectories = false;
};

struct FileDialog {
    std::string title;
    std::vector<FileFilter> filters;
    bool showHiddenFiles = false;
};

// The shell context handed to the service's start-up hook.
class Context : public Emitter {
public:
    virtual void minimise() = 0;
    virtual void toggleMaximise() = 0;
    // Ends the event loop; the shell then runs the shutdown hook once.
    virtual void quit() = 0;
    // The chosen path, or empty text when the user cancelled.
    virtual core::Result<std::string> chooseDirectory(const DirectoryDialog& dialog) = 0;
    virtual core::Result<std::string> chooseFile(const FileDialog& dialog) = 0;
};

}  // namespace bridge
