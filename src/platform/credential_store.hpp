// PLACEHOLDER: replaced by the credential store.
#pragma once
namespace platform { class CredentialStore { public: virtual ~CredentialStore() = default; }; }
