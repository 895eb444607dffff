#pragma once

#include <optional>
#include <string>

namespace corvale::platform {

// A secret store keyed by text. `remove` is the delete operation (delete is a C++ keyword).
class SecretStore {
  public:
    virtual ~SecretStore() = default;

    // Returns the secret under the key, or none when there is none; throws Error
    // "reading secret from keyring" (cause beneath) on any other failure; any thread.
    virtual std::optional<std::string> get(const std::string& key) = 0;
    // Stores the value under the key, replacing an earlier one; throws Error
    // "writing secret to keyring" on failure; any thread.
    virtual void set(const std::string& key, const std::string& value) = 0;
    // Removes the secret under the key, a missing one included; throws Error
    // "deleting secret from keyring" on failure; any thread.
    virtual void remove(const std::string& key) = 0;
};

}  // namespace corvale::platform
