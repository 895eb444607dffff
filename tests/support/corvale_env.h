#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "types/account.h"

namespace corvale::testing {

// A throwaway HOME with its store, a fake provider server and keyring items of its own, for
// running the built corvale program as a subprocess. Keyring items are removed on destruction.
class CorvaleEnv {
  public:
    CorvaleEnv();
    ~CorvaleEnv();
    CorvaleEnv(const CorvaleEnv&) = delete;
    CorvaleEnv& operator=(const CorvaleEnv&) = delete;

    const std::filesystem::path& home() const { return m_home.path(); }
    std::filesystem::path db_path() const { return home() / ".corvale" / "corvale.sqlite"; }
    FakeServer& server() { return m_server; }

    // An account id that no other test running at the same time uses:
    // "acct_{provider}_{alias}_{tag}".
    std::string account_id(const std::string& provider, const std::string& alias) const;
    // Builds an enabled, connected, read-only account with that id scheme.
    types::ConnectedAccount account(types::Provider provider, const std::string& alias,
                                    const std::string& email) const;
    // A text no other test running at the same time uses, for addresses that must not collide.
    const std::string& tag() const { return m_tag; }
    // Removes the keyring item under the key when this environment ends (for items the program
    // itself writes).
    void remove_secret_at_end(const std::string& key) { m_secret_keys.push_back(key); }
    // Stores the account in the store under HOME and, when given, its refresh token in the keyring.
    void add_account(const types::ConnectedAccount& account,
                     const std::optional<std::string>& refresh_token);

    // The environment every run gets: HOME, the endpoint base and the three OAuth settings.
    ProcessOptions options(std::vector<std::string> args, std::string input = "") const;
    // Runs the built corvale with these arguments and input.
    ProcessResult run(std::vector<std::string> args, std::string input = "") const;
    // Runs the built corvale with explicit options.
    static ProcessResult run(const ProcessOptions& options);

    // Answers Google's token endpoint with an access token, and Gmail with the messages of
    // fake_gmail_message for ids "m1" and "m2" and the draft id "d1".
    void serve_gmail();
    // The message text of the last Gmail draft the server received (its raw form decoded).
    std::string last_draft_message() const;

  private:
    TempDir m_home;
    FakeServer m_server;
    std::string m_tag;
    std::vector<std::string> m_secret_keys;
};

// The Gmail reply for message "m1" (two attachments, a text body) or "m2" (no attachment).
std::string fake_gmail_message(const std::string& id);

}  // namespace corvale::testing
