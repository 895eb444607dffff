#pragma once

#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace corvale::platform {

// Secrets as items of the Secret Service's default collection (gnome-keyring, KWallet, ...),
// each with exactly the attributes service = the store's service name and account = the key.
// Nothing is cached and nothing is ever written elsewhere: an unreachable or locked service fails.
class KeyringStore final : public SecretStore {
  public:
    // Makes a store for the service name; contacts nothing; never throws.
    explicit KeyringStore(std::string service);

    // Returns the item's value (UTF-8 required), none when there is no item; throws Error
    // "reading secret from keyring" over the Secret Service's message; any thread.
    std::optional<std::string> get(const std::string& key) override;
    // Creates or replaces the item; throws Error "writing secret to keyring"; any thread.
    void set(const std::string& key, const std::string& value) override;
    // Deletes the item if there is one; throws Error "deleting secret from keyring"; any thread.
    void remove(const std::string& key) override;

  private:
    std::string m_service;
};

}  // namespace corvale::platform
