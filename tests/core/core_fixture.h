#pragma once

#include <sqlite3.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "core/clock.h"
#include "core/quillmark.h"
#include "support/scoped_env.h"
#include "storage/db.h"
#include "support/fake_mail.h"
#include "support/fake_server.h"
#include "support/memory_secret_store.h"
#include "support/temp_dir.h"

namespace corvale::types {

inline void PrintTo(const PartialFailure& failure, std::ostream* out) {
    *out << "{" << failure.account_alias << ": " << failure.reason << "}";
}

}  // namespace corvale::types

namespace corvale::testing {

// A monotonic clock that moves only when told to.
class ManualClock final : public core::Clock {
  public:
    time_point now() const override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    void advance(std::chrono::seconds by) {
        std::lock_guard lock(m_mutex);
        m_now += by;
    }

  private:
    mutable std::mutex m_mutex;
    time_point m_now{std::chrono::hours(24)};
};

// The texts of whatever the operation throws, outermost first; empty when it throws nothing.
inline std::vector<std::string> chain_of(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const std::exception& e) {
        return error_chain(e);
    }
    return {};
}

// The outermost text of whatever the operation throws, or "no error".
inline std::string error_of(const std::function<void()>& operation) {
    std::vector<std::string> chain = chain_of(operation);
    return chain.empty() ? std::string("no error") : chain.front();
}

struct AccountSpec {
    std::string alias;
    types::Provider provider = types::Provider::Gmail;
    bool enabled = true;
    bool read = true;
    bool with_secret = true;  // the refresh token "rt-{alias}" is in the keyring
};

// A facade over a temporary store, the in-memory secret store, a manual clock and the real
// providers, all of whose requests (tokens included) go to one fake server.
class CoreFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        m_env.set("HOME", m_home.path().string());
        m_env.set("QUILLMARK_GOOGLE_CLIENT_ID", "google-id");
        m_env.set("QUILLMARK_GOOGLE_CLIENT_SECRET", "google-secret");
        m_env.set("QUILLMARK_MICROSOFT_CLIENT_ID", "microsoft-id");
        auto db = storage::Db::open(db_path());
        m_db = db.get();
        auto secrets = std::make_unique<MemorySecretStore>();
        m_secrets = secrets.get();
        m_quill = std::make_shared<core::QuillMark>(std::move(db), core::default_providers(),
                                                    std::move(secrets), m_clock);
    }

    std::filesystem::path db_path() const { return m_home.path() / "corvale.sqlite"; }

    // Stores an account "acct_{provider}_{alias}" with address "{alias}@example.com".
    types::ConnectedAccount add_account(const AccountSpec& wanted) {
        types::ConnectedAccount account;
        account.id = "acct_" + std::string(types::to_text(wanted.provider)) + "_" + wanted.alias;
        account.provider = wanted.provider;
        account.alias = wanted.alias;
        account.email = wanted.alias + "@example.com";
        account.enabled = wanted.enabled;
        account.permissions.read = wanted.read;
        m_db->upsert_account(account);
        if (wanted.with_secret) {
            m_secrets->set(account.id, "rt-" + wanted.alias);
        }
        return account;
    }

    // The access token the fake token endpoint hands out for an account added by add_account.
    static std::string token_of(const std::string& alias) { return "at-rt-" + alias; }

    types::AccountStatus status_of(const std::string& account_id) const {
        return m_db->get_account(account_id).value().status;
    }

    // Runs SQL on the store's file through a connection of its own.
    void execute_sql(const std::string& sql) const {
        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open(db_path().c_str(), &handle), SQLITE_OK);
        char* message = nullptr;
        int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
        std::string text = message ? message : "";
        sqlite3_free(message);
        sqlite3_close(handle);
        ASSERT_EQ(rc, SQLITE_OK) << text;
    }

    std::vector<std::string> audit_actions() const {
        std::vector<std::string> actions;
        for (const types::AuditEvent& event : m_db->recent_audit(100)) {
            actions.push_back(event.action);
        }
        return actions;
    }

    std::vector<RecordedRequest> requests_to(const std::string& path) const {
        std::vector<RecordedRequest> matching;
        for (RecordedRequest& request : m_server.requests()) {
            if (request.path == path) {
                matching.push_back(std::move(request));
            }
        }
        return matching;
    }

    TempDir m_home;
    ScopedEnv m_env;
    FakeServer m_server;
    EndpointBaseOverride m_endpoint{m_server.base_url()};
    FakeMail m_mail{m_server};
    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();
    storage::Db* m_db = nullptr;
    MemorySecretStore* m_secrets = nullptr;
    std::shared_ptr<core::QuillMark> m_quill;
};

}  // namespace corvale::testing
