#include "platform/credential_store.hpp"

#include <mutex>
#include <utility>

namespace platform {
namespace {

class MemoryStore final : public CredentialStore {
public:
    core::Result<std::optional<std::string>> get() override {
        std::lock_guard lock(mutex_);
        return secret_;
    }
    core::Status set(const std::string& secret) override {
        std::lock_guard lock(mutex_);
        secret_ = secret;
        return {};
    }
    core::Status erase() override {
        std::lock_guard lock(mutex_);
        secret_.reset();
        return {};
    }
    std::string kind() const override { return "memory"; }
    bool persistent() const override { return false; }

private:
    std::mutex mutex_;
    std::optional<std::string> secret_;
};

}  // namespace

CredentialEntry defaultCredentialEntry() { return {"net.tarvine.Launcher", "admin-key"}; }

std::unique_ptr<CredentialStore> makeMemoryStore() { return std::make_unique<MemoryStore>(); }

std::unique_ptr<CredentialStore> makeCredentialStore(const CredentialEntry& entry) {
    auto system = makeSystemStore(entry);
    // A lookup that fails (no session bus, no Secret Service, keychain locked
    // away) means a secret handed to this store would be lost or, worse, kept
    // somewhere we do not control; the process keeps it in memory instead.
    if (system && system->get()) return system;
    return makeMemoryStore();
}

}  // namespace platform
