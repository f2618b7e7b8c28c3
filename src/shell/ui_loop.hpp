// The event loop of the thread that runs the shell (GLib's default main context).
// SIGINT and SIGTERM end it.
#pragma once

#include <atomic>
#include <functional>

typedef struct _GMainLoop GMainLoop;

namespace shell {

class UiLoop {
public:
    UiLoop();
    ~UiLoop();
    UiLoop(const UiLoop&) = delete;
    UiLoop& operator=(const UiLoop&) = delete;

    // Runs until quit() or a signal; returns at once if quit() came first.
    void run();
    // Safe from any thread.
    void quit();
    // Runs `task` on the loop's thread, from any thread. Tasks posted after the
    // loop has ended never run.
    static void post(std::function<void()> task);

private:
    GMainLoop* loop_;
    unsigned signalSources_[2] = {0, 0};
    std::atomic<bool> quitRequested_{false};
};

}  // namespace shell
