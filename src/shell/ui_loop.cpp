#include "shell/ui_loop.hpp"

#include <csignal>
#include <cstdio>
#include <memory>

#include <glib-unix.h>
#include <glib.h>

namespace shell {

namespace {

gboolean onSignal(gpointer data) {
    std::fputs("Ctrl+C detected. Shutting down...\n", stderr);
    std::fflush(stderr);
    static_cast<UiLoop*>(data)->quit();
    // Stays installed: a second signal during shutdown must not kill the process
    // before the settings are saved.
    return G_SOURCE_CONTINUE;
}

}  // namespace

UiLoop::UiLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {
    signalSources_[0] = g_unix_signal_add(SIGINT, onSignal, this);
    signalSources_[1] = g_unix_signal_add(SIGTERM, onSignal, this);
}

UiLoop::~UiLoop() {
    for (unsigned id : signalSources_)
        if (id != 0) g_source_remove(id);
    g_main_loop_unref(loop_);
}

void UiLoop::run() {
    if (quitRequested_) return;
    g_main_loop_run(loop_);
}

void UiLoop::quit() {
    quitRequested_ = true;
    g_main_loop_quit(loop_);
    // A quit that lands between run()'s check and the loop's start would be
    // lost; the same request queued on the loop itself cannot be.
    g_idle_add_full(
        G_PRIORITY_HIGH, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop_), [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
}

void UiLoop::post(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace shell
