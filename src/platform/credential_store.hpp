// The operating system's credential store, holding one secret of the launcher's
// own (the administrator's key). Backends: the Secret Service through libsecret
// (Linux), the user's keychain (Apple), a file readable by the user only for
// when neither answers, and an in-process store.
//
// Error texts never carry the secret itself.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace platform {

// Where the launcher's entry lives: "service" and "account" name it in every backend.
struct CredentialEntry {
    std::string service;
    std::string account;
};

// The launcher's own entry.
CredentialEntry defaultCredentialEntry();

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The stored secret, or nothing when the entry does not exist.
    virtual core::Result<std::optional<std::string>> get() = 0;
    // Creates the entry or replaces its secret.
    virtual core::Status set(const std::string& secret) = 0;
    // Removes the entry; removing a missing entry is no error.
    virtual core::Status erase() = 0;

    // "secret-service", "keychain", "file" or "memory".
    virtual std::string kind() const = 0;
    // False for the in-process store: what it holds ends with the process.
    virtual bool persistent() const = 0;
};

// Holds the secret in this process's memory only.
std::unique_ptr<CredentialStore> makeMemoryStore();

// The platform's store for `entry`, without checking that it can be reached.
// Null on a platform without one.
std::unique_ptr<CredentialStore> makeSystemStore(const CredentialEntry& entry);

// The platform's store when it answers a lookup, otherwise the in-process store.
std::unique_ptr<CredentialStore> makeCredentialStore(const CredentialEntry& entry = defaultCredentialEntry());

// The secret in the file at `path`, mode 0600 from its creation on.
std::unique_ptr<CredentialStore> makeFileStore(std::string path);

// The platform's store when it answers a lookup; the file at `fallbackPath`
// otherwise (said once on standard error), and also whenever the store fails
// to take a secret, so a key is never held by the running process alone. A
// key kept in that file by an earlier run moves into a store that answers,
// and the file is removed once the store holds it.
std::unique_ptr<CredentialStore> makeCredentialStore(const CredentialEntry& entry, const std::string& fallbackPath);

}  // namespace platform
