// The user's keychain (Security framework): one generic-password item.
#ifdef __APPLE__

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <mutex>
#include <utility>

#include "platform/credential_store.hpp"

namespace platform {
namespace {

// Owns one Core Foundation reference.
template <class T>
class CFRef {
public:
    CFRef() = default;
    // Takes over a reference the caller already owns, as Create and Copy functions return, without
    // retaining it. A borrowed reference passed here would be released once too often.
    explicit CFRef(T ref) : ref_(ref) {}
    // A copy would hold the same reference without a retain, and both destructors would release
    // it.
    CFRef(const CFRef&) = delete;
    CFRef& operator=(const CFRef&) = delete;
    ~CFRef() {
        // CFRelease must not be given null, which is what an empty wrapper holds.
        if (ref_) CFRelease(ref_);
    }
    T get() const { return ref_; }
    // For functions that hand back an owned reference through a pointer. Use it on an empty
    // wrapper only: a reference already held would be overwritten and leak.
    T* out() { return &ref_; }

private:
    T ref_ = nullptr;
};

// The wrapper is empty when the bytes are not valid UTF-8, because the creation then returns null.
CFRef<CFStringRef> cfString(const std::string& text) {
    return CFRef<CFStringRef>(
        CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

// Uses the system's wording when there is one and it fits the buffer as UTF-8, otherwise the
// number: a lookup with status -50 and no message gives "keychain: lookup: status -50".
core::Error keychainError(const char* operation, OSStatus status) {
    std::string text = std::string("keychain: ") + operation + ": ";
    CFRef<CFStringRef> message(SecCopyErrorMessageString(status, nullptr));
    char buffer[512] = {0};
    if (message.get() && CFStringGetCString(message.get(), buffer, sizeof buffer, kCFStringEncodingUTF8))
        text += buffer;
    else
        text += "status " + std::to_string(status);
    return core::Error(text);
}

// Each operation starts from the same base query, so lookup, update, add and delete all address
// the same item. The mutex is held for the whole operation, which keeps the update-then-add pair
// in set() from interleaving with other calls on this store.
class KeychainStore final : public CredentialStore {
public:
    explicit KeychainStore(CredentialEntry entry)
        : service_(cfString(entry.service)), account_(cfString(entry.account)) {}

    core::Result<std::optional<std::string>> get() override {
        std::lock_guard lock(mutex_);
        CFRef<CFMutableDictionaryRef> query(baseQuery());
        CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
        CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
        CFRef<CFTypeRef> result;
        OSStatus status = SecItemCopyMatching(query.get(), result.out());
        if (status == errSecItemNotFound) return std::optional<std::string>();
        if (status != errSecSuccess) return core::fail(keychainError("lookup", status));
        // Success without a data object is reported as no entry, and the type check is what makes
        // the cast below valid.
        if (!result.get() || CFGetTypeID(result.get()) != CFDataGetTypeID()) return std::optional<std::string>();
        auto data = static_cast<CFDataRef>(result.get());
        // Built from pointer and length, so zero bytes inside the secret survive. The bytes are
        // copied before `result` releases the data that owns them.
        return std::optional<std::string>(std::in_place, reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                                          static_cast<std::size_t>(CFDataGetLength(data)));
    }

    core::Status set(const std::string& secret) override {
        std::lock_guard lock(mutex_);
        CFRef<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(secret.data()),
                                           static_cast<CFIndex>(secret.size())));
        CFRef<CFMutableDictionaryRef> query(baseQuery());
        CFRef<CFMutableDictionaryRef> changes(CFDictionaryCreateMutable(
            kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        CFDictionarySetValue(changes.get(), kSecValueData, data.get());
        // Update comes first because adding an item that already exists fails as a duplicate. Only
        // when nothing matched is the secret put into the query, which then serves as the
        // description of the new item.
        OSStatus status = SecItemUpdate(query.get(), changes.get());
        if (status == errSecItemNotFound) {
            CFDictionarySetValue(query.get(), kSecValueData, data.get());
            status = SecItemAdd(query.get(), nullptr);
        }
        if (status != errSecSuccess) return core::fail(keychainError("store", status));
        return {};
    }

    core::Status erase() override {
        std::lock_guard lock(mutex_);
        CFRef<CFMutableDictionaryRef> query(baseQuery());
        OSStatus status = SecItemDelete(query.get());
        // A missing item already is the wanted outcome, so it counts as success.
        if (status != errSecSuccess && status != errSecItemNotFound) return core::fail(keychainError("delete", status));
        return {};
    }

    std::string kind() const override { return "keychain"; }
    bool persistent() const override { return true; }

private:
    // Returns an owned reference that the caller must release; the callers wrap it in CFRef at
    // once. The dictionary callbacks retain the values, so the dictionary holds its own references
    // to the two strings.
    CFMutableDictionaryRef baseQuery() const {
        CFMutableDictionaryRef query = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                 &kCFTypeDictionaryValueCallBacks);
        CFDictionarySetValue(query, kSecClass, kSecClassGenericPassword);
        CFDictionarySetValue(query, kSecAttrService, service_.get());
        CFDictionarySetValue(query, kSecAttrAccount, account_.get());
        return query;
    }

    std::mutex mutex_;
    CFRef<CFStringRef> service_;
    CFRef<CFStringRef> account_;
};

}  // namespace

// Only builds the attribute strings; the keychain is first contacted by an operation on the store.
std::unique_ptr<CredentialStore> makeSystemStore(const CredentialEntry& entry) {
    return std::make_unique<KeychainStore>(entry);
}

}  // namespace platform

#endif  // __APPLE__
