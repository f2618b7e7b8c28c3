// The Secret Service backend (GNOME Keyring, KWallet and others) through libsecret.
#ifndef __APPLE__

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/credential_store.hpp"

namespace platform {
namespace {

constexpr std::chrono::seconds kLookupTimeLimit{10};

// Our own schema: the entry is found by these two attributes only, so other
// applications' items never match it.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "net.tarvine.Launcher.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

core::Error fromGError(const char* operation, GError* error) {
    std::string text = std::string("secret service: ") + operation + ": " +
                       (error && error->message ? error->message : "unknown error");
    if (error) g_error_free(error);
    return core::Error(text);
}

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(CredentialEntry entry) : entry_(std::move(entry)) {}

    core::Result<std::optional<std::string>> get() override {
        std::lock_guard lock(mutex_);
        GError* error = nullptr;
        // A locked keyring whose unlock prompt cannot be shown would hold the
        // lookup (and the launcher's start-up behind it) for ever: give up after
        // a while and let the caller fall back to a key for this run only.
        GCancellable* cancellable = g_cancellable_new();
        std::jthread watchdog([cancellable](std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, stop, kLookupTimeLimit, [] { return false; }) && !stop.stop_requested())
                g_cancellable_cancel(cancellable);
        });
        gchar* secret = secret_password_lookup_sync(schema(), cancellable, &error, "service", entry_.service.c_str(),
                                                    "account", entry_.account.c_str(), nullptr);
        watchdog.request_stop();
        watchdog.join();
        g_object_unref(cancellable);
        if (error) {
            if (secret) secret_password_free(secret);
            return core::fail(fromGError("lookup", error));
        }
        if (!secret) return std::optional<std::string>();
        std::optional<std::string> out(std::in_place, secret);
        secret_password_free(secret);  // wipes the copy libsecret handed us
        return out;
    }

    core::Status set(const std::string& secret) override {
        std::lock_guard lock(mutex_);
        GError* error = nullptr;
        const std::string label = "Tarvine Launcher (" + entry_.account + ")";
        gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     secret.c_str(), nullptr, &error, "service",
                                                     entry_.service.c_str(), "account", entry_.account.c_str(),
                                                     nullptr);
        if (!stored || error) return core::fail(fromGError("store", error));
        return {};
    }

    core::Status erase() override {
        std::lock_guard lock(mutex_);
        GError* error = nullptr;
        secret_password_clear_sync(schema(), nullptr, &error, "service", entry_.service.c_str(), "account",
                                   entry_.account.c_str(), nullptr);
        if (error) return core::fail(fromGError("clear", error));
        return {};
    }

    std::string kind() const override { return "secret-service"; }
    bool persistent() const override { return true; }

private:
    std::mutex mutex_;
    CredentialEntry entry_;
};

}  // namespace

std::unique_ptr<CredentialStore> makeSystemStore(const CredentialEntry& entry) {
    return std::make_unique<SecretServiceStore>(entry);
}

}  // namespace platform

#endif  // !__APPLE__
