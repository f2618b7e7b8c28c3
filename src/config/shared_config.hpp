// The one settings record shared by the service and the engines.
#pragma once

#include <functional>
#include <mutex>

#include "config/launcher_config.hpp"

namespace config {

// Guards the record: readers take a copy, writers change it under the lock and
// save the result. Saves are serialised, so the file always holds one whole record.
class SharedConfig {
public:
    explicit SharedConfig(LauncherConfig initial = {});

    LauncherConfig get() const;
    // Applies `change` under the lock, then saves; the save's failure is returned
    // for callers that care, and the change stays in force either way.
    core::Status update(const std::function<void(LauncherConfig&)>& change);
    // Applies `change` without saving.
    void modify(const std::function<void(LauncherConfig&)>& change);
    core::Status save();

private:
    // Called with saveMutex_ held.
    core::Status saveSnapshot(const LauncherConfig& snapshot);

    mutable std::mutex mutex_;
    std::mutex saveMutex_;
    LauncherConfig config_;
};

}  // namespace config
