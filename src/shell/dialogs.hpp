// Directory and file choosers of the GTK window: GTK dialogs shown on the UI
// thread, one at a time, while the calling thread waits for the answer.
#pragma once

#include <string>

#include "core/error.hpp"
#include "bridge/context.hpp"
#include "shell/dialog_queue.hpp"

typedef struct _GtkWindow GtkWindow;

namespace shell {

class Dialogs {
public:
    // With an empty `unavailableReason` GTK is usable; otherwise every request
    // fails with that text.
    explicit Dialogs(std::string unavailableReason = {});

    // The window dialogs are attached to (set and read on the UI thread).
    void setParent(GtkWindow* parent) { parent_ = parent; }

    // Called from any thread but the UI thread.
    core::Result<std::string> chooseDirectory(const bridge::DirectoryDialog& dialog);
    core::Result<std::string> chooseFile(const bridge::FileDialog& dialog);

    // The event loop has ended: waiting and later requests fail.
    void abandon() { queue_.abandon(); }

private:
    std::string unavailableReason_;
    GtkWindow* parent_ = nullptr;
    DialogQueue queue_;
};

}  // namespace shell
