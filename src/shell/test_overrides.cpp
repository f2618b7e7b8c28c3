#include "shell/test_overrides.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "build_info.hpp"

namespace shell::test_overrides {

namespace {

const char* variable(const char* name) {
    if constexpr (!build_info::kTestOverrides) return nullptr;
    const char* value = std::getenv(name);
    // A variable set to an empty text counts as unset.
    return (value != nullptr && *value != '\0') ? value : nullptr;
}

// One write per line with O_APPEND, so lines from several threads never mix.
void appendLine(const std::string& path, std::string line) {
    line += '\n';
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // A file that cannot be opened loses the line without disturbing the shell.
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace

void trace(std::string_view line) {
    if (const char* path = variable("TARVINE_TEST_TRACE")) appendLine(path, std::string(line));
}

std::optional<std::string> pageScript() {
    const char* path = variable("TARVINE_TEST_PAGE_SCRIPT");
    if (path == nullptr) return std::nullopt;
    // A file that cannot be read gives an empty script, not nullopt.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<core::Result<std::string>> scriptedDialogAnswer(const nlohmann::json& request) {
    const char* path = variable("TARVINE_TEST_DIALOG_ANSWERS");
    if (path == nullptr) return std::nullopt;
    // Taking a line and writing back the rest must be one step, or two dialogs at once could get
    // the same answer.
    static std::mutex mutex;
    std::lock_guard lock(mutex);

    appendLine(std::string(path) + ".requests", request.dump());

    // The first line answers this dialog; the rest stays for the next ones.
    std::string first, rest;
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        const std::string text = all.str();
        if (text.empty()) return core::Result<std::string>(std::string());  // nothing scripted: cancelled
        // With "/tmp/a\nerror: no\n" this dialog gets "/tmp/a" and "error: no\n" stays; the next
        // one fails with the text "no".
        const auto newline = text.find('\n');
        first = text.substr(0, newline);
        rest = newline == std::string::npos ? std::string() : text.substr(newline + 1);
    }
    // The reader was closed at the end of the block above, before the file is truncated here.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << rest;

    static constexpr std::string_view errorPrefix = "error: ";
    if (first.starts_with(errorPrefix)) return core::fail(first.substr(errorPrefix.size()));
    return core::Result<std::string>(first);
}

std::optional<core::Result<std::string>> scriptedDialogAnswer(const bridge::DirectoryDialog& dialog) {
    if (variable("TARVINE_TEST_DIALOG_ANSWERS") == nullptr) return std::nullopt;
    return scriptedDialogAnswer(nlohmann::json{{"kind", "directory"},
                                               {"title", dialog.title},
                                               {"startDirectory", dialog.startDirectory},
                                               {"showHiddenFiles", dialog.showHiddenFiles},
                                               {"canCreateDirectories", dialog.canCreateDirectories}});
}

std::optional<core::Result<std::string>> scriptedDialogAnswer(const bridge::FileDialog& dialog) {
    if (variable("TARVINE_TEST_DIALOG_ANSWERS") == nullptr) return std::nullopt;
    nlohmann::json filters = nlohmann::json::array();
    for (const auto& f : dialog.filters) filters.push_back({{"displayName", f.displayName}, {"pattern", f.pattern}});
    return scriptedDialogAnswer(nlohmann::json{
        {"kind", "file"}, {"title", dialog.title}, {"filters", filters}, {"showHiddenFiles", dialog.showHiddenFiles}});
}

}  // namespace shell::test_overrides
