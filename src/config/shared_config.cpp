#include "config/shared_config.hpp"

#include <utility>

namespace config {

SharedConfig::SharedConfig(LauncherConfig initial) : config_(std::move(initial)) {}

LauncherConfig SharedConfig::get() const {
    std::lock_guard lock(mutex_);
    return config_;
}

core::Status SharedConfig::update(const std::function<void(LauncherConfig&)>& change) {
    // Holding the save lock across the change and its save keeps the file in
    // the order of the changes: a later change is never overwritten on disk by
    // the save of an earlier one.
    std::lock_guard saving(saveMutex_);
    LauncherConfig snapshot;
    {
        std::lock_guard lock(mutex_);
        change(config_);
        snapshot = config_;
    }
    return saveSnapshot(snapshot);
}

void SharedConfig::modify(const std::function<void(LauncherConfig&)>& change) {
    std::lock_guard lock(mutex_);
    change(config_);
}

core::Status SharedConfig::save() {
    std::lock_guard saving(saveMutex_);
    return saveSnapshot(get());
}

core::Status SharedConfig::saveSnapshot(const LauncherConfig& snapshot) {
    auto saved = snapshot.Save();
    // The unreadable file was kept aside by this save: later saves replace
    // the new file as usual.
    if (saved && !snapshot.unreadable.empty()) {
        std::lock_guard lock(mutex_);
        config_.unreadable.clear();
    }
    return saved;
}

}  // namespace config
