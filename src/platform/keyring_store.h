#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace corvale::platform {

// Secrets as items of the Secret Service's default collection (gnome-keyring, KWallet, ...),
// each with exactly the attributes service = the store's service name and account = the key.
// Nothing is cached and nothing is ever written elsewhere: an unreachable or locked service fails.
class KeyringStore final : public SecretStore {
  public:
    // Makes a store for the service name; contacts nothing; never throws. Without
    // DBUS_SESSION_BUS_ADDRESS (an AI client may start us with a bare environment) it sets that
    // variable to the standard session bus when there is one. Main thread, before other threads.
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

// The address of the user's standard session bus ("unix:path=..."), for a process started without
// DBUS_SESSION_BUS_ADDRESS: the socket "bus" in the runtime folder (XDG_RUNTIME_DIR), or, when
// that is unset or empty, in run_user/{uid}; none unless it is a socket owned by the user.
// Never throws; any thread.
std::optional<std::string> standard_session_bus(
    const std::optional<std::string>& runtime_dir, uid_t uid,
    const std::filesystem::path& run_user = "/run/user");

}  // namespace corvale::platform
