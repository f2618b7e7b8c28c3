#include "shell/dialogs.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <string_view>
#include <utility>

#include "shell/test_overrides.hpp"
#include "shell/ui_loop.hpp"

namespace shell {

namespace {

constexpr const char* kClosingText = "the launcher is closing";

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

using Done = std::function<void(core::Result<std::string>)>;

// Shows `chooser` and reports its answer once: the path, or empty text when cancelled.
void present(GtkWidget* chooser, Done done) {
    auto* heap = new Done(std::move(done));
    g_signal_connect_data(
        chooser, "response",
        G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
            std::string path;
            if (response == GTK_RESPONSE_ACCEPT) {
                if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                    path = name;
                    g_free(name);
                }
            }
            auto& report = *static_cast<Done*>(data);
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

Dialogs::Dialogs(std::string unavailableReason) : unavailableReason_(std::move(unavailableReason)) {}

void Dialogs::answer(const std::shared_ptr<Pending>& pending, core::Result<std::string> result) {
    {
        std::lock_guard lock(mutex_);
        if (!pending->answer) pending->answer = std::move(result);
    }
    answered_.notify_all();
}

void Dialogs::abandon() {
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        for (auto& p : pending_)
            if (!p->answer) p->answer = core::fail(kClosingText);
    }
    answered_.notify_all();
}

template <class Show>
core::Result<std::string> Dialogs::ask(Show show) {
    std::lock_guard serial(serial_);
    auto pending = std::make_shared<Pending>();
    {
        std::lock_guard lock(mutex_);
        if (abandoned_) return core::fail(kClosingText);
        pending_.push_back(pending);
    }
    UiLoop::post([this, pending, show = std::move(show)] {
        show([this, pending](core::Result<std::string> result) { answer(pending, std::move(result)); });
    });
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] { return pending->answer.has_value(); });
    pending_.remove(pending);
    return std::move(*pending->answer);
}

core::Result<std::string> Dialogs::chooseDirectory(const DirectoryDialog& dialog) {
    nlohmann::json request{{"kind", "directory"},
                           {"title", dialog.title},
                           {"startDirectory", dialog.startDirectory},
                           {"showHiddenFiles", dialog.showHiddenFiles},
                           {"canCreateDirectories", dialog.canCreateDirectories}};
    if (auto scripted = test_overrides::scriptedDialogAnswer(request)) return std::move(*scripted);
    if (!unavailableReason_.empty()) return core::fail(unavailableReason_);
    return ask([this, dialog](Done done) {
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

core::Result<std::string> Dialogs::chooseFile(const FileDialog& dialog) {
    nlohmann::json filters = nlohmann::json::array();
    for (const auto& f : dialog.filters) filters.push_back({{"displayName", f.displayName}, {"pattern", f.pattern}});
    nlohmann::json request{
        {"kind", "file"}, {"title", dialog.title}, {"filters", filters}, {"showHiddenFiles", dialog.showHiddenFiles}};
    if (auto scripted = test_overrides::scriptedDialogAnswer(request)) return std::move(*scripted);
    if (!unavailableReason_.empty()) return core::fail(unavailableReason_);
    return ask([this, dialog](Done done) {
        GtkWidget* chooser =
            gtk_file_chooser_dialog_new(dialog.title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        auto* fc = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_show_hidden(fc, dialog.showHiddenFiles);
        for (const auto& f : dialog.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.displayName.c_str());
            std::string_view patterns = f.pattern;
            while (!patterns.empty()) {
                const auto split = patterns.find(';');
                const std::string one = trim(patterns.substr(0, split));
                if (!one.empty()) gtk_file_filter_add_pattern(filter, one.c_str());
                patterns = split == std::string_view::npos ? std::string_view() : patterns.substr(split + 1);
            }
            gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
        }
        present(chooser, std::move(done));
    });
}

}  // namespace shell
