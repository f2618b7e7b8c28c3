#include "shell/dialogs.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <utility>

#include "shell/file_filters.hpp"
#include "shell/test_overrides.hpp"
#include "shell/ui_loop.hpp"

namespace shell {

namespace {

using Done = DialogQueue::Done;

// Shows `chooser` and reports its answer once: the path, or empty text when cancelled.
void present(GtkWidget* chooser, Done done) {
    // Owned by the signal connection: the response handler borrows it, and the closure's notifier
    // deletes it once destroying the dialog drops the handler.
    auto* heap = new Done(std::move(done));
    g_signal_connect_data(
        chooser, "response",
        G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
            std::string path;
            if (response == GTK_RESPONSE_ACCEPT) {
                // Null when the selection has no local file name; the path then stays empty, the
                // same result as a cancel.
                if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                    path = name;
                    g_free(name);
                }
            }
            auto& report = *static_cast<Done*>(data);
            // Emptied before the call, so the notifier that runs during the destroy below finds
            // nothing left to report. Otherwise a chosen path would be followed by a second, empty
            // answer.
            if (report) std::exchange(report, nullptr)(std::move(path));
            gtk_widget_destroy(GTK_WIDGET(dialog));
        }),
        heap,
        [](gpointer data, GClosure*) {
            // Destroyed without an answer (window gone): report a cancel.
            auto* report = static_cast<Done*>(data);
            if (*report) (*report)(std::string());
            delete report;
        },
        GConnectFlags(0));
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    gtk_widget_show(chooser);
}

}  // namespace

Dialogs::Dialogs(std::string unavailableReason)
    : unavailableReason_(std::move(unavailableReason)), queue_([](std::function<void()> task) { UiLoop::post(std::move(task)); }) {}

core::Result<std::string> Dialogs::chooseDirectory(const bridge::DirectoryDialog& dialog) {
    if (auto scripted = test_overrides::scriptedDialogAnswer(dialog)) return std::move(*scripted);
    if (!unavailableReason_.empty()) return core::fail(unavailableReason_);
    return queue_.ask([this, dialog](Done done) {
        GtkWidget* chooser = gtk_file_chooser_dialog_new(dialog.title.c_str(), parent_,
                                                         GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                         GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
        auto* fc = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_show_hidden(fc, dialog.showHiddenFiles);
        gtk_file_chooser_set_create_folders(fc, dialog.canCreateDirectories);
        if (!dialog.startDirectory.empty()) gtk_file_chooser_set_current_folder(fc, dialog.startDirectory.c_str());
        present(chooser, std::move(done));
    });
}

core::Result<std::string> Dialogs::chooseFile(const bridge::FileDialog& dialog) {
    if (auto scripted = test_overrides::scriptedDialogAnswer(dialog)) return std::move(*scripted);
    if (!unavailableReason_.empty()) return core::fail(unavailableReason_);
    return queue_.ask([this, dialog](Done done) {
        GtkWidget* chooser =
            gtk_file_chooser_dialog_new(dialog.title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        auto* fc = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_show_hidden(fc, dialog.showHiddenFiles);
        for (const auto& f : dialog.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.displayName.c_str());
            for (const auto& pattern : filterPatterns(f)) gtk_file_filter_add_pattern(filter, pattern.c_str());
            gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
        }
        present(chooser, std::move(done));
    });
}

}  // namespace shell
