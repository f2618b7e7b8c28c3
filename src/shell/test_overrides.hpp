// Hooks that let tests observe and steer the shell. They exist only in builds
// configured with TARVINE_TEST_OVERRIDES=ON; elsewhere they do nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "bridge/context.hpp"

namespace shell::test_overrides {

// Appends one line to the file named by TARVINE_TEST_TRACE ("ready",
// "loaded", "answered NAME", "refused ..."), so a test can follow the shell from outside.
void trace(std::string_view line);

// The text of the file named by TARVINE_TEST_PAGE_SCRIPT, which the window
// runs in its page once loaded, so a test can act as the page would.
std::optional<std::string> pageScript();

// When TARVINE_TEST_DIALOG_ANSWERS names a file, a dialog is answered from it
// instead of being shown; `request` (kind, title, filters) is appended as a
// JSON line to the same name plus ".requests". See docs/testing.md.
std::optional<core::Result<std::string>> scriptedDialogAnswer(const nlohmann::json& request);

// The same for the two choosers, with the request written as kind, title,
// filters and options, so every window backend records the same lines.
std::optional<core::Result<std::string>> scriptedDialogAnswer(const bridge::DirectoryDialog& dialog);
std::optional<core::Result<std::string>> scriptedDialogAnswer(const bridge::FileDialog& dialog);

}  // namespace shell::test_overrides
