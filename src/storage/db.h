#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "storage/sqlite.h"
#include "types/account.h"
#include "types/audit.h"
#include "types/provider_ref.h"

namespace corvale::storage {

using types::ProviderRef;

// One accounts row as read, before its provider and status texts are recognised.
struct RawAccount {
    std::string id;
    std::string provider;
    std::string alias;
    std::string email;
    std::optional<std::string> display_name;
    bool enabled = true;
    types::Permissions permissions;
    std::string status;

    // The account; throws corvale::Error "unknown provider '{}'" or "unknown status '{}'".
    types::ConnectedAccount into_account() const;
};

// Reads columns 0 to 10 of an accounts row (the listing's column order); throws
// corvale::Error when a column holds another kind of value than its own.
RawAccount row_to_account(sqlite3_stmt* row);

// The local store: one SQLite connection behind one mutex. Every operation holds the
// mutex from start to end, so any thread may call any operation; each throws
// corvale::Error (with SQLite's message as the innermost cause) on failure.
class Db {
  public:
    // Opens or creates the database file (its folder must exist), then as from_conn.
    static std::unique_ptr<Db> open(const std::filesystem::path& path);
    // Takes ownership of an open connection, sets WAL and the busy timeout and creates
    // missing tables; the connection is closed when this throws.
    static std::unique_ptr<Db> from_conn(sqlite3* connection);

    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Every account, in the order they were first stored; one bad row fails the whole call.
    std::vector<types::ConnectedAccount> list_accounts();
    // The account with this id, or none.
    std::optional<types::ConnectedAccount> get_account(std::string_view id);
    // Inserts the account under a row number never given before, or replaces the stored one with
    // the same id (keeping its place and its row number).
    void upsert_account(const types::ConnectedAccount& account);
    // The row number of the account with this id, or none; an account removed and added again
    // has another number.
    std::optional<std::int64_t> account_row(std::string_view id);
    // True when an account with this id exists (its status is now the given one).
    bool set_account_status(std::string_view id, types::AccountStatus status);
    // As set_account_status for the account with this id and row number only, and appends the
    // audit row with the status in one transaction, so that a removal comes wholly before or
    // after both; false, with nothing written, when no account has both.
    bool set_account_status_audited(std::string_view id, std::int64_t row,
                                    types::AccountStatus status, std::string alias,
                                    types::Provider provider, std::string action);
    // Deletes the account and its local identifiers together; false when no such account.
    bool delete_account(std::string_view id);

    // "local_msg_{n}": the same text every time for the same account and provider message; none,
    // with nothing written, when no account row has the origin's account id (it was removed).
    std::optional<std::string> mint_local_id(const ProviderRef& origin);
    // "local_draft_{n}": as mint_local_id, for a provider draft.
    std::optional<std::string> mint_draft_id(types::Provider provider, std::string_view account_id,
                                             std::string_view provider_draft_id);
    // The origin of a "local_msg_{n}" text, or none when it is malformed or unknown.
    std::optional<ProviderRef> resolve_local_id(std::string_view local_id);

    // Appends one audit row; absent values are stored as NULL.
    void record_audit(std::optional<std::string> alias, std::optional<types::Provider> provider,
                      std::string action, bool success, std::optional<std::string> error_category);
    // At most limit audit events, newest first.
    std::vector<types::AuditEvent> recent_audit(std::uint32_t limit);
    // At most limit audit events whose ids are below before_id, newest first: the next page of a
    // long list, each page read on its own.
    std::vector<types::AuditEvent> audit_before(std::int64_t before_id, std::uint32_t limit);
    // Every confirmation with this status, newest first.
    std::vector<types::Confirmation> list_confirmations(std::string status);
    // True when a pending confirmation with this id is now approved or denied.
    bool resolve_confirmation(std::int64_t id, bool approve);

  private:
    explicit Db(sqlite::Connection connection);

    std::optional<std::string> mint(std::string_view kind, types::Provider provider,
                                    std::string_view account_id, std::string_view provider_id);
    // record_audit's statement, for a caller that holds the mutex.
    void insert_audit(std::optional<std::string> alias, std::optional<types::Provider> provider,
                      std::string action, bool success, std::optional<std::string> error_category);

    std::mutex m_mutex;
    sqlite::Connection m_connection;
};

}  // namespace corvale::storage
