// Directory and file choosers for both shell backends: GTK dialogs shown on the
// UI thread, one at a time, while the calling thread waits for the answer.
#pragma once

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "shell/context.hpp"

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
    core::Result<std::string> chooseDirectory(const DirectoryDialog& dialog);
    core::Result<std::string> chooseFile(const FileDialog& dialog);

    // The event loop has ended: waiting and later requests fail.
    void abandon();

private:
    struct Pending {
        std::optional<core::Result<std::string>> answer;
    };
    template <class Show>
    core::Result<std::string> ask(Show show);
    void answer(const std::shared_ptr<Pending>& pending, core::Result<std::string> result);

    std::string unavailableReason_;
    GtkWindow* parent_ = nullptr;
    std::mutex serial_;  // one dialog at a time; a second request waits here
    std::mutex mutex_;
    std::condition_variable answered_;
    std::list<std::shared_ptr<Pending>> pending_;
    bool abandoned_ = false;
};

}  // namespace shell
